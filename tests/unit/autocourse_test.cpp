// The course program's entry with its real threads on the fake platform, and the line and marker
// operations. The fake's sleeps take no time, so both threads run flat out: the controller peer
// below decides from what it has seen when the battery reads zero.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "autocourse/line.h"
#include "autocourse/marker.h"
#include "lib/request.h"
#include "protocol/gpio_pins.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/no_room_for_threads.h"

// Runs autocourse_main on the fake platform and checks what it prints, which frames it sends and
// how often it closes the link. controller() installs a peer that answers the run-mode and battery
// queries; its `empty` callback chooses when the battery reads zero, which lets the program end.
// stdout_file turns standard output into a temporary file, whose text can feed that callback while
// the program still runs. The fake keeps its record of frames and sleeps across calls, so SetUp
// and most table rows reset it first.
int autocourse_main();

namespace {

const arduino_message stop{request_stop, 0, 0};
const arduino_message line_off{request_line, 0, 0};
const arduino_message marker_off{request_marker, 0, 0};
const arduino_message batt_full{request_batt_query, 845, 798};
const arduino_message batt_empty{request_batt_query, 0, 0};

// Standard output into a file that a peer can read while the program runs.
class stdout_file {
  public:
    stdout_file() : file_(std::tmpfile()), saved_(dup(STDOUT_FILENO)) {
        // Text buffered before the redirection goes to the old output; flushed after dup2, it
        // would land in the file and be taken for the program's.
        std::fflush(stdout);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~stdout_file() { restore(); }
    stdout_file(const stdout_file&) = delete;
    stdout_file& operator=(const stdout_file&) = delete;

    // What has reached the file so far, up to its first 65536 bytes; text still in the stdio
    // buffer is not in it. pread takes its own offset and leaves the shared one alone: standard
    // output is a duplicate of the same descriptor, so a read that moved the offset would move
    // where the program writes next.
    std::string text() const {
        std::string all(1 << 16, '\0');
        const ssize_t n = pread(fileno(file_), all.data(), all.size(), 0);
        all.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return all;
    }

    // Ends the redirection first, so that the buffered rest is flushed into the file before it is
    // read. Only text closed by a newline becomes a line; an unfinished last piece is dropped.
    std::vector<std::string> lines() {
        restore();
        std::vector<std::string> all;
        std::string current;
        for (char c : text()) {
            if (c == '\n') {
                all.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        return all;
    }

  private:
    // Runs once: saved_ becomes -1, so the destructor does nothing after lines() has restored the
    // output. The flush must come before dup2, or the program's last text would go to the test's
    // own output.
    void restore() {
        if (saved_ < 0) {
            return;
        }
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

    FILE* file_;
    int saved_;
};

// A controller that reports every motion as running (`moving`) or as already over, and answers
// the battery query with full readings until `empty` says otherwise. Frames reach it from three
// threads, one at a time while each holds the link.
void controller(bool moving, std::function<bool()> empty) {
    // The mutex sits behind a shared_ptr because std::function needs a copyable callable and a
    // mutex cannot be copied; all copies of the peer then share one lock. It also guards whatever
    // state `empty` changes, such as a query counter.
    fake::set_peer(
        [moving, empty, m = std::make_shared<std::mutex>()](arduino_message msg, long long now) {
            const std::lock_guard lock(*m);
            if (msg.code == request_runmode_query) {
                fake::rx_push(moving ? arduino_message{request_straight, 30, 0}
                                     : arduino_message{request_stop, 25, 0},
                              now);
            } else if (msg.code == request_batt_query) {
                fake::rx_push(empty() ? batt_empty : batt_full, now);
            }
        });
}

std::vector<arduino_message> sent_messages() {
    std::vector<arduino_message> all;
    for (const fake::timed_message& t : fake::sent()) {
        all.push_back(t.message);
    }
    return all;
}

long count_code(const std::vector<arduino_message>& sent, std::int16_t code) {
    return std::count_if(sent.begin(), sent.end(),
                         [code](const arduino_message& m) { return m.code == code; });
}

class autocourse : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(autocourse, empty_battery_cancels_the_course_and_brings_the_robot_to_rest) {
    int batt_queries = 0;
    // Queries 1 and 2 get the full readings and query 3 gets zeros, hence two lines of
    // 8.450000,7.980000, one line of zeros and exactly three battery queries below.
    controller(true, [&batt_queries] { return ++batt_queries > 2; });

    stdout_file out;
    const int result = autocourse_main();
    const std::vector<std::string> lines = out.lines();

    EXPECT_EQ(result, 0);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"GPIO opened", "Arduino opened", "recv:3"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"8.450000,7.980000", "8.450000,7.980000",
                                        "0.000000,0.000000", "Arduino closed"}));
    const auto sent = sent_messages();
    // The battery watch runs beside the course and may send its query first, so the course's first
    // frame is the first one that is no battery query.
    const auto first_of_course = std::find_if(
        sent.begin(), sent.end(), [](arduino_message m) { return m.code != request_batt_query; });
    ASSERT_NE(first_of_course, sent.end());
    EXPECT_EQ(*first_of_course, (arduino_message{request_straight, 30, 60}));
    // Still on its first motion: no poll of the worker ever took a battery reply for its own.
    EXPECT_EQ(count_code(sent, request_straight) + count_code(sent, request_turn), 1);
    EXPECT_EQ(count_code(sent, request_batt_query), 3);
    // Whatever the threads interleaved before, the stop, line and marker frames must come last and
    // in this order, with nothing sent after them.
    EXPECT_EQ(std::vector<arduino_message>(sent.end() - 3, sent.end()),
              (std::vector<arduino_message>{stop, line_off, marker_off}));
    EXPECT_EQ(fake::closes(), 1);
}

// autocourse never reads a button: it sets up no button's line, and lines held by another
// process keep it from nothing.
TEST_F(autocourse, takes_no_button_line) {
    for (int pin : {protocol::decide_pin, protocol::left_pin, protocol::right_pin}) {
        fake::hold_elsewhere(pin);
    }
    // Empty from the first query on, so that the run ends early; only the opening lines and the
    // pin calls matter here.
    controller(true, [] { return true; });
    stdout_file out;
    EXPECT_EQ(autocourse_main(), 0);
    const std::vector<std::string> lines = out.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"GPIO opened", "Arduino opened", "recv:3"}));
    // The single setup call, with no pin of its own, is all that the program may ask of the GPIO.
    EXPECT_EQ(fake::pin_calls(), (std::vector<fake::pin_call>{{fake::pin_op::setup, -1, 0}}));
}

TEST_F(autocourse, finished_course_goes_on_watching_until_the_battery_is_empty) {
    stdout_file out;
    // The battery stays full until "End" has reached the file, so the zero reading can only follow
    // the finished course. `out` is declared before the peer that refers to it.
    controller(false, [&out] { return out.text().find("End\n") != std::string::npos; });

    const int result = autocourse_main();
    const std::vector<std::string> lines = out.lines();

    EXPECT_EQ(result, 0);
    const auto end = std::find(lines.begin(), lines.end(), "End");
    ASSERT_NE(end, lines.end());
    // Searched from "End" onwards, to show that the watch outlived the course.
    EXPECT_NE(std::find(end, lines.end(), "0.000000,0.000000"), lines.end());
    EXPECT_EQ(lines.back(), "Arduino closed");
    const auto sent = sent_messages();
    EXPECT_EQ(count_code(sent, request_straight) + count_code(sent, request_turn), 29);
    // Four marker frames from the course and one more from the closing marker_off, which carries
    // the same code.
    EXPECT_EQ(count_code(sent, request_marker), 4 + 1);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<arduino_message>(sent.end() - 3, sent.end()),
              (std::vector<arduino_message>{stop, line_off, marker_off}));
    EXPECT_EQ(fake::closes(), 1);
}

TEST_F(autocourse, failed_open_ends_at_once) {
    // A failed GPIO setup must keep the program from trying the serial port at all (0 opens). A
    // failed serial open counts as one attempt, but leaves nothing to close, hence no closes in
    // either case.
    const struct {
        const char* name;
        int setup_result;
        int open_result;
        std::vector<std::string> lines;
        std::size_t serial_opens;
    } cases[] = {
        {"GPIO", -1, fake::serial_fd, {"failed to open GPIO"}, 0},
        {"serial", 0, -1, {"GPIO opened", "failed to open Arduino"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::set_setup_result(c.setup_result);
        fake::set_open_result(c.open_result);

        stdout_file out;
        EXPECT_EQ(autocourse_main(), -1);
        EXPECT_EQ(out.lines(), c.lines);
        EXPECT_EQ(fake::opened_paths().size(), c.serial_opens);
        EXPECT_TRUE(fake::sent().empty());
        EXPECT_EQ(fake::closes(), 0);
    }
}

// Runs the program without room for a thread and reports what it did on standard error.
[[noreturn]] void run_without_room_for_a_thread() {
    // Called in the death test's child only, since the lack of room for threads would hamper every
    // test after it.
    leave_no_room_for_a_thread();
    const int result = autocourse_main();
    const bool at_rest =
        sent_messages() == std::vector<arduino_message>{stop, line_off, marker_off};
    std::fprintf(stderr, "result %d, at rest %d, closes %d\n", result, at_rest, fake::closes());
    std::fflush(stderr);
    // Status 0 says only that the report was reached; the program's own result is in the text that
    // the test matches. _Exit skips destructors and exit handlers.
    std::_Exit(0);
}

TEST_F(autocourse, thread_that_cannot_start_is_reported_and_the_robot_stopped) {
    if (const char* why = no_room_for_threads_skipped()) {
        GTEST_SKIP() << why;
    }
    // This style runs the test binary afresh for the child instead of going on in a forked copy,
    // which matters where threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_without_room_for_a_thread(), testing::ExitedWithCode(0),
                "failed to start a thread: .*\nresult -1, at rest 1, closes 1\n");
}

TEST_F(autocourse, line_and_marker_operations) {
    const struct {
        const char* name;
        void (*operation)();
        arduino_message sent;
        // The exact pauses expected, in microseconds: none for the line operations, one of 3 s
        // after marker_set.
        std::vector<unsigned> sleeps;
    } cases[] = {
        {"line_start", line_start, {request_line, 50, 0}, {}},
        {"line_stop", line_stop, {request_line, 0, 0}, {}},
        {"marker_set", marker_set, {request_marker, 95, 0}, {3'000'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        c.operation();
        ASSERT_EQ(fake::sent().size(), 1u);
        EXPECT_EQ(fake::sent()[0].message, c.sent);
        EXPECT_EQ(fake::sent()[0].at_us, 0);  // the request first, then the pause
        EXPECT_EQ(fake::sleeps(), c.sleeps);
    }
}

}  // namespace
