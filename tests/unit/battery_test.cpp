// The battery query and the battery watch, against a scripted controller on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "autocourse/autocourse.h"
#include "autocourse/battery.h"
#include "lib/request.h"
#include "protocol/serial_line.h"
#include "tests/unit/fake/fake_platform.h"

namespace {

using reply = std::optional<arduino_message>;

constexpr unsigned period_us = 2'000'000;
constexpr unsigned reply_wait_us = protocol::reply_window_us;
constexpr unsigned settle_us = 10'000;
// One turn of the watch: the pause before the query, the wait for its reply and the short pause
// after printing. Query i is therefore due at i * cycle_us + period_us.
constexpr long long cycle_us = period_us + reply_wait_us + settle_us;

// Answers the n-th battery query with the n-th reply (nullopt: no answer) and every later one with
// two zeros. A watch that still asks long after that has failed to end: it is stopped by throwing.
// The count lives outside the peer, which the fake copies for every frame.
void answer_battery(std::vector<reply> replies) {
    auto next = std::make_shared<std::size_t>(0);
    fake::set_peer([replies, next](arduino_message m, long long now) {
        if (m.code != request_batt_query) {
            return;
        }
        // `*next` counts the queries already taken. With one scripted reply, query 1 gets it,
        // queries 2 to 5 get zeros and query 6 throws, as 5 > 1 + 3. A watch that works ends at
        // query 2.
        if (*next > replies.size() + 3) {
            throw std::runtime_error("the battery watch did not end on two zero readings");
        }
        const reply r =
            *next < replies.size() ? replies[*next] : arduino_message{request_batt_query, 0, 0};
        // Counted before the reply is looked at, so that a query left unanswered still uses up its
        // nullopt.
        ++*next;
        if (r) {
            fake::rx_push(*r, now);
        }
    });
}

// The sleeps of whole cycles in the order the watch must make them; the fake records each call, so
// a merged or reordered pause shows up as a difference.
std::vector<unsigned> cycles_of_sleeps(std::size_t cycles) {
    std::vector<unsigned> all;
    for (std::size_t i = 0; i < cycles; ++i) {
        all.insert(all.end(), {period_us, reply_wait_us, settle_us});
    }
    return all;
}

class battery : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(battery, query_drains_sends_waits_and_scales_words_one_and_two) {
    fake::rx_push(arduino_message{request_batt_query, 1, 2}, 0);  // a stale reply, to be drained
    // The first word is not the battery code, yet the reply is expected to be taken: only words
    // one and two count. They are signed hundredths, so 845 gives 8.45 and -5 gives -0.05. Had the
    // stale reply been read instead, the results would be 0.01 and 0.02.
    answer_battery({arduino_message{742, 845, -5}});
    double first = 0;
    double second = 0;

    EXPECT_EQ(battery_get(&first, &second), 0);

    EXPECT_DOUBLE_EQ(first, 8.45);
    EXPECT_DOUBLE_EQ(second, -0.05);
    ASSERT_EQ(fake::sent().size(), 1u);
    EXPECT_EQ(fake::sent()[0].message, (arduino_message{request_batt_query, 0, 0}));
    EXPECT_EQ(fake::sleeps(), std::vector<unsigned>{reply_wait_us});
    // Nothing is left over: the stale frame was drained and the new one consumed.
    EXPECT_EQ(fake::rx_waiting(), 0u);
}

TEST_F(battery, query_takes_a_reply_that_is_in_within_the_fifty_milliseconds) {
    // Both sides of the limit: a reply arriving exactly when the wait ends is taken, one a
    // microsecond later gives -1. The starting values 1.5 and 2.5 differ from the reply's 3.0 and
    // 4.0, so they show that a failed query leaves the caller's variables alone.
    const struct {
        long long delay_us;
        int result;
        double first;
        double second;
    } cases[] = {
        {reply_wait_us, 0, 3.0, 4.0},
        {reply_wait_us + 1, -1, 1.5, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay_us);
        fake::reset();
        fake::set_peer([&c](arduino_message, long long now) {
            fake::rx_push(arduino_message{request_batt_query, 300, 400}, now + c.delay_us);
        });
        double first = 1.5;
        double second = 2.5;
        EXPECT_EQ(battery_get(&first, &second), c.result);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

struct watch_case {
    const char* name;
    std::vector<reply> replies;
    std::string printed;
};

// `replies` holds only what comes before the end; answer_battery then supplies the two zeros that
// make the last line of each text. Before any reply the readings print as nan, and a missed reply
// repeats the last ones. In the last case the second reply has word 0 at -1 but both readings
// zero, so the watch ends there and the third reply is never asked for.
const watch_case watch_cases[] = {
    {"two readings, then both zero",
     {arduino_message{request_batt_query, 845, 798}},
     "8.450000,7.980000\n0.000000,0.000000\n"},
    {"negative and full-range words",
     {arduino_message{request_batt_query, -5, 100},
      arduino_message{request_batt_query, 32767, -32768}},
     "-0.050000,1.000000\n327.670000,-327.680000\n0.000000,0.000000\n"},
    {"one reading zero goes on",
     {arduino_message{request_batt_query, 0, 740}, arduino_message{request_batt_query, 740, 0}},
     "0.000000,7.400000\n7.400000,0.000000\n0.000000,0.000000\n"},
    {"no reply prints the readings held",
     {arduino_message{request_batt_query, 845, 798}, std::nullopt, std::nullopt},
     "8.450000,7.980000\n8.450000,7.980000\n8.450000,7.980000\n0.000000,0.000000\n"},
    {"failed first query does not end the watch",
     {std::nullopt, std::nullopt, arduino_message{request_batt_query, 845, 798}},
     "nan,nan\nnan,nan\n8.450000,7.980000\n0.000000,0.000000\n"},
    {"word 0 has no effect",
     {arduino_message{0, 845, 798}, arduino_message{-1, 0, 0},
      arduino_message{request_batt_query, 1, 1}},
     "8.450000,7.980000\n0.000000,0.000000\n"},
};

TEST_F(battery, watch_prints_every_cycle_and_ends_on_both_zero) {
    for (const watch_case& c : watch_cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // Installed after the reset and anew for each case, so that the count of replies starts
        // from zero.
        answer_battery(c.replies);

        testing::internal::CaptureStdout();
        check_batt();
        const std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(printed, c.printed);
        // Each cycle prints one line, missed replies included, so the newlines give the number of
        // queries and sleeps to expect.
        const std::size_t cycles = std::count(printed.begin(), printed.end(), '\n');
        EXPECT_EQ(fake::sleeps(), cycles_of_sleeps(cycles));
        const auto sent = fake::sent();
        ASSERT_EQ(sent.size(), cycles);
        for (std::size_t i = 0; i < cycles; ++i) {
            EXPECT_EQ(sent[i].message, (arduino_message{request_batt_query, 0, 0}));
            // The pause comes before the query: the first goes out at period_us, not at 0, and
            // each later one a full cycle after the one before. The virtual clock moves only by
            // the sleeps, so the times can be compared exactly.
            EXPECT_EQ(sent[i].at_us, static_cast<long long>(i) * cycle_us + period_us);
        }
        // The last line comes right after the last reply wait; the watch returns 10 ms later.
        EXPECT_EQ(fake::now_us(), sent.back().at_us + reply_wait_us + settle_us);
    }
}

}  // namespace
