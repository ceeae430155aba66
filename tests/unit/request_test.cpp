// The request set against a fake controller: the exact frames, the query exchange (drain, send,
// 50 ms, receive) and how the reply words reach the out-parameters.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "lib/request.h"
#include "platform/platform.h"
#include "protocol/serial_line.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/link_fixture.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Signed and wide like the peer's clock values, so the timing table can add 1 to it and use -1 for
// "no reply" in the same type.
constexpr long long reply_wait_us = protocol::reply_window_us;

using requests = open_link_test;

// Expected frames come from the library's own encoder, so these tests check which message goes
// out, not how its bits are laid out.
bytes bytes_of(arduino_message m) {
    const arduino_frame f = arduino_encode1(arduino_encode2(m));
    return {f.begin(), f.end()};
}

// Works on its own copy, so the caller's frame stays whole. An n above the size would pad with
// zeros instead of cutting.
bytes first_bytes(bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// The controller answers every query with `reply`, arriving `delay_us` after the query was sent.
void answer_queries(arduino_message reply, long long delay_us) {
    // The lambda holds copies of both arguments because it runs later, when a frame is sent. Set
    // requests get no answer, so bytes that turn up after one point to a query nobody asked for.
    fake::set_peer([reply, delay_us](arduino_message request, long long now_us) {
        if (request_is_query(request.code)) {
            fake::rx_push(reply, now_us + delay_us);
        }
    });
}

struct set_case {
    const char* name;
    std::function<void()> send;
    bytes frame;
};

// Run modes other than 1 and 2 go out as a stop that still carries both arguments. Values outside
// 16 bits keep only their low 16 bits: 40000 - 65536 = -25536 and 65566 - 65536 = 30, while 30000
// fits and passes unchanged.
const set_case set_cases[] = {
    {"run mode 0", [] { request_set_runmode(0, 0, 0); }, bytes_of({request_stop, 0, 0})},
    {"run mode 5 keeps its arguments", [] { request_set_runmode(5, 7, 8); },
     bytes_of({request_stop, 7, 8})},
    {"run mode -1", [] { request_set_runmode(-1, -3, 4); }, bytes_of({request_stop, -3, 4})},
    {"straight 30 cm/s 100 cm", [] { request_set_runmode(1, 30, 100); },
     bytes_of({request_straight, 30, 100})},
    {"turn 30 deg/s 90 deg", [] { request_set_runmode(2, 30, 90); },
     bytes_of({request_turn, 30, 90})},
    {"turn 40000 deg wraps to -25536", [] { request_set_runmode(2, 30, 40000); },
     bytes_of({request_turn, 30, -25536})},
    {"turn -40000 deg wraps to 25536", [] { request_set_runmode(2, 30, -40000); },
     bytes_of({request_turn, 30, 25536})},
    {"speed 65566 wraps to 30", [] { request_set_runmode(1, 65566, 100); },
     bytes_of({request_straight, 30, 100})},
    {"straight 30000 cm", [] { request_set_runmode(1, 30, 30000); },
     bytes_of({request_straight, 30, 30000})},
    {"straight -30000 cm", [] { request_set_runmode(1, 30, -30000); },
     bytes_of({request_straight, 30, -30000})},
    {"marker 95", [] { request_set_marker(95); }, bytes_of({request_marker, 95, 0})},
    {"line tool 50", [] { request_set_line(50); }, bytes_of({request_line, 50, 0})},
    {"line tool 0", [] { request_set_line(0); }, bytes_of({request_line, 0, 0})},
    {"arc 12, -34", [] { request_set_ark(12, -34); }, bytes_of({request_arc, 12, -34})},
};

TEST_F(requests, a_set_request_writes_its_one_frame_and_nothing_else) {
    for (const set_case& c : set_cases) {
        SCOPED_TRACE(c.name);
        // The reset starts each case with an empty record, so the comparison below sees the bytes
        // of one request only.
        fake::reset();
        fake::rx_push(bytes{0x01, 0x02, 0x03}, 0);    // no drain comes before a set request
        answer_queries({request_straight, 0, 0}, 0);  // and nothing is read after it
        c.send();
        EXPECT_EQ(fake::tx_bytes(), c.frame);
        // The three pushed bytes must still be there: a drain would leave none of them.
        EXPECT_EQ(fake::rx_waiting(), 3u);
        // An empty sleep list shows that the call did not wait out a reply window.
        EXPECT_TRUE(fake::sleeps().empty());
    }
}

// Asks with every out-parameter at `untouched` and gives back what they hold afterwards.
constexpr int untouched = -77;

using ask_fn = std::vector<double> (*)(int* result);

// The results are widened to double so that integer and battery queries can share one table and
// one vector comparison.
std::vector<double> ask_runmode(int* result) {
    int mode = untouched, arg1 = untouched, arg2 = untouched;
    *result = request_get_runmode(&mode, &arg1, &arg2);
    return {double(mode), double(arg1), double(arg2)};
}

std::vector<double> ask_dist(int* result) {
    int code = untouched, arg1 = untouched;
    *result = request_get_dist(&code, &arg1);
    return {double(code), double(arg1)};
}

// The sentinel -77 converts to double exactly, so an untouched voltage can be compared for
// equality.
std::vector<double> ask_batt(int* result) {
    double volts = untouched;
    *result = request_get_batt(&volts);
    return {volts};
}

// The reply of the query tables: a straight run at 30 cm/s.
constexpr arduino_message straight_reply{request_straight, 30, 40};

// The expected values depend on the query, since the same reply words reach the out-parameters
// differently for each.
struct query_case {
    const char* name;
    ask_fn ask;
    std::int16_t code;
    bytes frame;
    std::vector<double> from_reply;  // the out-parameters for straight_reply
};

// The reply carries 30 and 40, yet the run-mode query expects 30 in both arguments: the first
// argument fills both and the 40 shows up nowhere. The battery query reads the code word itself,
// divided by 100.
const query_case query_cases[] = {
    {"run mode",
     ask_runmode,
     request_runmode_query,
     bytes_of({request_runmode_query, 0, 0}),
     {1, 30, 30}},
    {"distance",
     ask_dist,
     request_dist_query,
     bytes_of({request_dist_query, 0, 0}),
     {request_straight, 30}},
    {"battery",
     ask_batt,
     request_batt_query,
     bytes_of({request_batt_query, 0, 0}),
     {int(request_straight) / 100.0}},
};

struct timing_case {
    const char* name;
    long long delay_us;  // when the reply arrives after the query; < 0: no reply at all
    bool whole;          // all seven bytes of it, or only six
    bool taken;
};

// The two middle rows pin the edge of the window: a reply arriving exactly at its end is taken,
// one a microsecond later is not.
const timing_case timing_cases[] = {
    {"reply at once", 0, true, true},
    {"reply at 50 ms", reply_wait_us, true, true},
    {"reply just after 50 ms", reply_wait_us + 1, true, false},
    {"six bytes of a reply", 0, false, false},
    {"no reply", -1, true, false},
};

// Each of the three queries runs against each of the five timings, with a fresh fake every time.
TEST_F(requests, a_query_drains_sends_waits50ms_and_takes_the_reply_waiting_then) {
    for (const query_case& q : query_cases) {
        for (const timing_case& t : timing_cases) {
            SCOPED_TRACE(std::string(q.name) + ", " + t.name);
            fake::reset();
            // A stale reply to some earlier query: the drain must take it away.
            fake::rx_push(arduino_message{request_turn, -9, -9}, 0);
            // This peer answers whatever is sent, so the frame check below is what proves that the
            // right query went out.
            fake::set_peer([t](arduino_message, long long now_us) {
                if (t.delay_us < 0) {
                    return;
                }
                const arduino_frame f = arduino_encode1(arduino_encode2(straight_reply));
                // Six of the seven bytes make no whole frame, so the read fails just as it does
                // with no reply.
                fake::rx_push(bytes(f.begin(), f.begin() + (t.whole ? 7 : 6)), now_us + t.delay_us);
            });

            int result = 0;
            const std::vector<double> outs = q.ask(&result);

            EXPECT_EQ(fake::tx_bytes(), q.frame);
            // Stops the test here when nothing was sent, because the next line indexes the first
            // message.
            ASSERT_EQ(fake::sent().size(), 1u);
            // Sent at time 0: the drain before it must use no virtual time.
            EXPECT_EQ(fake::sent()[0].at_us, 0);
            EXPECT_EQ(fake::sleeps(), std::vector<unsigned>{protocol::reply_window_us});
            EXPECT_EQ(result, t.taken ? 0 : -1);
            // On failure each out-parameter must still hold -77. The parentheses ask for that many
            // copies; braces would make a two-element list instead.
            EXPECT_EQ(outs, t.taken ? q.from_reply : std::vector<double>(outs.size(), untouched));
        }
    }
}

// The first query goes out at 0 and gives up at 50 ms; its reply lands at 70 ms, after the extra
// 20 ms sleep. Without a drain, the second query would find that older straight frame first and
// report mode 1 at 30 instead of mode 2 at 45.
TEST_F(requests, a_reply_too_late_for_its_query_is_drained_by_the_next) {
    answer_queries({request_straight, 30, 0}, reply_wait_us + 20'000);
    int mode = 9, arg1 = 9, arg2 = 9;
    EXPECT_EQ(request_get_runmode(&mode, &arg1, &arg2), -1);
    platform_sleep_us(20'000);
    EXPECT_EQ(fake::rx_waiting(), 7u);

    // From here on replies come 1 ms after the query, well within the window.
    answer_queries({request_turn, 45, 0}, 1'000);
    EXPECT_EQ(request_get_runmode(&mode, &arg1, &arg2), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(arg1, 45);
    EXPECT_EQ(fake::rx_waiting(), 0u);
}

// Noise that reaches the port in the query's window, ahead of the reply: a reader that merged it
// into the reply would drive the next motions at a speed nobody asked for.
TEST_F(requests, noise_ahead_of_the_reply_never_merges_into_it) {
    const struct {
        const char* name;
        bytes noise;
    } cases[] = {
        {"a stray start mark", {protocol::start_mark}},
        {"a frame cut after three bytes", first_bytes(bytes_of({request_stop, 0, 0}), 3)},
        {"a frame cut after six bytes", first_bytes(bytes_of({request_straight, 30, 100}), 6)},
        {"a start mark with every payload bit set", {0xFF}},
        {"bytes without the start mark", {0x05, 0x7F, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // Holding the case by reference is fine here: the peer is used only within this pass of
        // the loop, and the next pass installs its own.
        fake::set_peer([&c](arduino_message, long long now_us) {
            const arduino_frame f = arduino_encode1(arduino_encode2(straight_reply));
            // The noise lands 1 ms after the query, too late for the drain and before the reply at
            // 2 ms, so only the search for a frame can drop it.
            fake::rx_push(c.noise, now_us + 1'000);
            fake::rx_push(bytes(f.begin(), f.end()), now_us + 2'000);
        });
        int mode = untouched, arg1 = untouched, arg2 = untouched;
        ASSERT_EQ(request_get_runmode(&mode, &arg1, &arg2), 0);
        EXPECT_EQ(mode, 1);
        EXPECT_EQ(arg1, 30);
        EXPECT_EQ(arg2, 30);
        // Nothing may stay behind: the noise goes together with the frame that followed it.
        EXPECT_EQ(fake::rx_waiting(), 0u);
    }
}

// Codes other than straight and turn, even a negative one, give mode 0 and still count as a
// successful query. The 1234 in the second argument must not appear, as both out-parameters take
// the first.
TEST_F(requests, run_mode_reply_codes_map_to_run_modes) {
    const struct {
        std::int16_t code;
        int mode;
    } cases[] = {{request_straight, 1},
                 {request_turn, 2},
                 {request_stop, 0},
                 {0, 0},
                 {request_marker, 0},
                 {request_runmode_query, 0},
                 {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        answer_queries({c.code, -5, 1234}, 0);
        int mode = 9, arg1 = 9, arg2 = 9;
        ASSERT_EQ(request_get_runmode(&mode, &arg1, &arg2), 0);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(arg1, -5);
        EXPECT_EQ(arg2, -5);
    }
}

TEST_F(requests, distance_reply_hands_on_the_code_word_and_first_argument) {
    // The code word is passed on as a number, not mapped as for run modes, and the second reply
    // tries both ends of the 16-bit range.
    const arduino_message replies[] = {{-7, 1234, 99}, {32767, -32768, -1}};
    for (const arduino_message& reply : replies) {
        answer_queries(reply, 0);
        int code = 0, arg1 = 0;
        ASSERT_EQ(request_get_dist(&code, &arg1), 0);
        EXPECT_EQ(code, reply.code);
        EXPECT_EQ(arg1, reply.arg1);
    }
}

// The code word is signed: 742 gives 7.42 and -1 gives -0.01. The arguments differ from it so that
// reading the wrong word would show.
TEST_F(requests, battery_reply_is_the_code_word_in_hundredths) {
    const struct {
        arduino_message reply;
        double volts;
    } cases[] = {{{742, 1, 2}, 7.42}, {{-1, 500, 500}, -0.01}, {{-32768, 0, 0}, -327.68}};
    for (const auto& c : cases) {
        answer_queries(c.reply, 0);
        double volts = 0;
        ASSERT_EQ(request_get_batt(&volts), 0);
        EXPECT_DOUBLE_EQ(volts, c.volts);
    }
}

}  // namespace
