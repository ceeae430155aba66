// The serial link on the fake port: finding a frame among the waiting bytes, opening, closing and
// sending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/arduino.h"
#include "platform/platform.h"
#include "protocol/request_codes.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/link_fixture.h"
#include "tests/unit/fixtures/stdout_capture.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes frame_bytes(arduino_message m) {
    const arduino_frame f = arduino_encode1(arduino_encode2(m));
    return {f.begin(), f.end()};
}

const bytes straight_frame = frame_bytes({request_straight, 30, 100});
const bytes stop_frame = frame_bytes({request_stop, 0, 0});

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first n bytes of a frame: one cut short.
bytes cut(const bytes& frame, std::size_t n) {
    return {frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n)};
}

// What is still waiting on the port, taken off it.
bytes take_waiting() {
    bytes left;
    while (fake::rx_waiting() > 0) {
        left.push_back(static_cast<std::uint8_t>(serialGetchar(fake::serial_fd)));
    }
    return left;
}

using serial_link = open_link_test;

struct read_case {
    const char* name;
    bytes waiting;
    int result;
    bytes frame;  // what was read, when something was
    bytes left;   // what stays waiting
};

const read_case read_cases[] = {
    {"one whole frame", straight_frame, 0, straight_frame, {}},
    {"seven bytes, no start mark",
     bytes{0x00} + bytes(straight_frame.begin() + 1, straight_frame.end()),
     -1,
     {},
     bytes(straight_frame.begin() + 1, straight_frame.end())},
    {"two strays, then a frame", bytes{0x05, 0x7F} + straight_frame, 0, straight_frame, {}},
    {"six bytes",
     bytes(straight_frame.begin(), straight_frame.end() - 1),
     -1,
     {},
     bytes(straight_frame.begin(), straight_frame.end() - 1)},
    {"two frames", straight_frame + stop_frame, 0, straight_frame, stop_frame},
    // A start mark always begins a frame, as the controller reads: what came before it is dropped.
    {"cut frame, then a whole one", cut(stop_frame, 3) + straight_frame, 0, straight_frame, {}},
    {"stray start mark, then a frame",
     bytes{protocol::start_mark} + straight_frame,
     0,
     straight_frame,
     {}},
    {"two cut frames, then a frame and a cut one",
     bytes{0x81, 0x7F, 0x05, 0xC0, 0x00, 0x00, 0x00} + straight_frame + cut(stop_frame, 2), 0,
     straight_frame, cut(stop_frame, 2)},
    {"a frame, then a cut one", straight_frame + cut(stop_frame, 3), 0, straight_frame,
     cut(stop_frame, 3)},
    // The start mark that begins the second frame is taken, and with it the only way to find it.
    {"cut frame, then too little of the next",
     cut(stop_frame, 3) + cut(straight_frame, 4),
     -1,
     {},
     bytes(straight_frame.begin() + 1, straight_frame.begin() + 4)},
    // Each start mark begins a frame afresh; once too few bytes are left to finish one, the rest
    // stay.
    {"start marks only", bytes(9, protocol::start_mark), -1, {}, bytes(5, protocol::start_mark)},
    {"nothing", {}, -1, {}, {}},
};

TEST_F(serial_link, read_finds_the_first_whole_frame_among_the_waiting_bytes) {
    for (const read_case& c : read_cases) {
        SCOPED_TRACE(c.name);
        take_waiting();
        fake::rx_push(c.waiting, 0);
        const arduino_frame untouched{1, 2, 3, 4, 5, 6, 7};
        arduino_frame frame = untouched;
        ASSERT_EQ(arduino_read(&frame), c.result);
        if (c.result == 0) {
            EXPECT_EQ(bytes(frame.begin(), frame.end()), c.frame);
        } else {
            EXPECT_EQ(frame, untouched);
        }
        EXPECT_EQ(take_waiting(), c.left);
    }
}

TEST_F(serial_link, receive_decodes_the_frame_or_leaves_the_message_alone) {
    fake::rx_push(bytes{0x33} + frame_bytes({-1, 20, -32768}), 0);
    arduino_message message{9, 9, 9};
    ASSERT_EQ(arduino_receive(&message), 0);
    EXPECT_EQ(message, (arduino_message{-1, 20, -32768}));

    fake::rx_push(bytes(straight_frame.begin(), straight_frame.end() - 1), 0);
    message = {9, 9, 9};
    EXPECT_EQ(arduino_receive(&message), -1);
    EXPECT_EQ(message, (arduino_message{9, 9, 9}));
}

// Run in a child with an alarm clock: a link that spins on a failing port gets killed by it
// instead of hanging the test run.
template <class F>
void expect_returns_while_port_fails(F call) {
    EXPECT_EXIT(
        {
            fake::set_avail_error(true);
            alarm(10);
            std::_Exit(call() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(serial_link, a_failing_port_makes_read_and_drain_give_up_at_once) {
    fake::rx_push(straight_frame + stop_frame, 0);
    expect_returns_while_port_fails([] {
        arduino_frame frame{};
        arduino_message message{};
        return arduino_read(&frame) == -1 && arduino_receive(&message) == -1 &&
               fake::rx_waiting() == 14;
    });
    expect_returns_while_port_fails([] {
        arduino_clear();
        return fake::rx_waiting() == 14;
    });
}

// A byte that could not be read is no byte: taken as 0xFF it would begin a frame with the
// waiting bytes after it, and the reply read would be one the controller never sent.
TEST_F(serial_link, a_byte_that_cannot_be_read_joins_no_frame) {
    fake::rx_push(straight_frame, 0);
    fake::fail_getchar(2);
    arduino_frame frame{};
    EXPECT_EQ(arduino_read(&frame), -1);
    EXPECT_EQ(frame, arduino_frame{});
}

TEST_F(serial_link, clear_discards_everything_waiting_and_nothing_later) {
    fake::rx_push(bytes{0x01, 0x02} + straight_frame, 0);
    fake::rx_push(stop_frame, 10);
    arduino_clear();
    EXPECT_EQ(fake::rx_waiting(), 0u);
    platform_sleep_us(10);
    EXPECT_EQ(take_waiting(), stop_frame);
}

TEST(link_open, drains_the_waiting_bytes_before_reporting_the_open_port) {
    fake::reset();
    fake::rx_push(bytes{0x01, 0x02, 0x03} + straight_frame, 0);
    stdout_capture out([] { return static_cast<long>(fake::rx_waiting()); });
    const int result = arduino_open();
    EXPECT_EQ(out.lines(), (std::vector<printed_line>{{"Arduino opened\n", 0}}));
    EXPECT_EQ(result, 0);
    const std::vector<const char*> paths = fake::opened_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
              std::vector<std::string>{"/dev/ttyACM0"});
}

TEST(link_open, a_port_that_cannot_be_opened_is_reported_and_left_alone) {
    for (int open_result : {-1, -2}) {
        fake::reset();
        fake::set_open_result(open_result);
        fake::rx_push(straight_frame, 0);
        stdout_capture out;
        const int result = arduino_open();
        EXPECT_EQ(out.text(), "failed to open Arduino\n");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(fake::rx_waiting(), straight_frame.size());
    }
}

TEST_F(serial_link, send_writes_the_seven_frame_bytes_in_order) {
    arduino_send({request_straight, 30, 100});
    EXPECT_EQ(fake::tx_bytes(), straight_frame);
}

TEST_F(serial_link, write_sends_the_frame_as_it_is) {
    arduino_write({0x01, 0xFF, 0x80, 0x7F, 0x00, 0x55, 0x2B});
    EXPECT_EQ(fake::tx_bytes(), (bytes{0x01, 0xFF, 0x80, 0x7F, 0x00, 0x55, 0x2B}));
}

TEST_F(serial_link, close_closes_the_port_and_says_so) {
    stdout_capture out([] { return static_cast<long>(fake::closes()); });
    arduino_close();
    EXPECT_EQ(out.lines(), (std::vector<printed_line>{{"Arduino closed\n", 1}}));
}

}  // namespace
