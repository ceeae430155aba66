// The completion wait and the built-in courses, against a scripted controller on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/run.h"
#include "protocol/serial_line.h"
#include "tests/unit/fixtures/motion_script.h"

namespace {

using motion_script::expect;
using motion_script::repeat;

// One poll is the 50 ms reply window plus a 100 ms pause, so query number i goes out at i times
// 150,000 microseconds.
constexpr long long poll_us = 150'000;

// Answers the n-th run-mode query with the n-th reply; nullopt gets no answer. Queries beyond the
// list get a stop, so a wait that ought to have ended fails the test instead of hanging it. The
// fake calls a copy of the peer each time, so the count lives outside it.
void answer_queries(std::vector<std::optional<arduino_message>> replies) {
    auto next = std::make_shared<std::size_t>(0);
    fake::set_peer([replies, next](arduino_message m, long long now) {
        // Other messages neither get an answer nor use up a place in the list.
        if (m.code != request_runmode_query) {
            return;
        }
        const std::size_t n = (*next)++;
        // The -999 of the fallback stop ends up in the speed, so a wait that polled too often is
        // easy to recognise.
        const auto reply = n < replies.size() ? replies[n] : arduino_message{request_stop, -999, 0};
        if (reply) {
            fake::rx_push(*reply, now + 1'000);
        }
    });
}

// The wait keeps its results in globals that outlive a test, so the fixture sets them afresh along
// with the fake.
class stop_detection : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        run_state = 0;
        // Speed and distance start at different values that no scripted reply uses, so a test can
        // tell "left alone" from "written".
        speed = 7;
        dist = 8;
    }

    // Every frame of a wait must be a bare run-mode query, one at the start of each poll.
    static long long polls() {
        // Checks every frame sent and returns their number, which equals the number of polls
        // because a poll sends one query.
        const auto sent = fake::sent();
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].message, (arduino_message{request_runmode_query, 0, 0}));
            EXPECT_EQ(sent[i].at_us, static_cast<long long>(i) * poll_us);
        }
        return static_cast<long long>(sent.size());
    }
};

// With no motion reported yet, one missed reply is enough to end the wait; the straight reply
// second in the list must never be asked for. The 100 ms pause still follows the failed poll, so
// the clock stops at 150,000.
TEST_F(stop_detection, no_reply_on_the_first_poll_ends_the_wait_with_the_variables_unchanged) {
    answer_queries({std::nullopt, arduino_message{request_straight, 30, 0}});
    stop_detect();
    EXPECT_EQ(polls(), 1);
    EXPECT_EQ(fake::now_us(), poll_us);
    EXPECT_EQ(fake::sleeps(), (std::vector<unsigned>{protocol::reply_window_us, 100'000}));
    EXPECT_EQ(run_state, 0);
    EXPECT_EQ(speed, 7);
    EXPECT_EQ(dist, 8);
}

struct wait_case {
    const char* name;
    std::vector<std::optional<arduino_message>> replies;
    long long polls;
    int speed;
};

// The expected speed is the first argument of the last reply. In the second case the turn is
// followed by three missed polls that do not end the wait, so it takes five polls, or 750,000
// microseconds.
const wait_case wait_cases[] = {
    {"straight then stop",
     {arduino_message{request_straight, 40, 0}, arduino_message{request_stop, 25, 0}},
     2,
     25},
    {"turn, three missed, stop",
     {arduino_message{request_turn, 40, 0}, std::nullopt, std::nullopt, std::nullopt,
      arduino_message{request_stop, 25, 0}},
     5,
     25},
    {"stop at once", {arduino_message{request_stop, 12, 0}}, 1, 12},
    {"negative speeds",
     {arduino_message{request_straight, -30, 0}, arduino_message{request_stop, -40, 0}},
     2,
     -40},
    {"second argument is not read",
     {arduino_message{request_turn, 5, 6}, arduino_message{request_stop, 25, 77}},
     2,
     25},
    {"straight after turn goes on",
     {arduino_message{request_turn, 1, 0}, arduino_message{request_straight, 2, 0},
      arduino_message{request_turn, 3, 0}, arduino_message{0, 4, 0}},
     4,
     4},
};

TEST_F(stop_detection, ends_on_the_first_reply_that_reports_no_motion) {
    for (const wait_case& c : wait_cases) {
        SCOPED_TRACE(c.name);
        // Called by hand because the framework runs it only once per test, and each case needs a
        // clean clock and message record.
        SetUp();
        answer_queries(c.replies);
        stop_detect();
        EXPECT_EQ(polls(), c.polls);
        EXPECT_EQ(fake::now_us(), c.polls * poll_us);
        EXPECT_EQ(run_state, 0);
        EXPECT_EQ(speed, c.speed);
        // Distance receives the same word as speed, not the reply's second argument.
        EXPECT_EQ(dist, c.speed);
    }
}

TEST_F(stop_detection, any_code_but_straight_and_turn_ends_the_wait) {
    // The casts give the list a single type, which the loop needs to deduce it.
    for (const int code : {int(request_stop), 0, int(request_marker), int(request_line),
                           int(request_arc), int(request_runmode_query), int(request_dist_query),
                           int(request_batt_query), -1, -32768, 32767}) {
        SCOPED_TRACE(code);
        SetUp();
        // The straight reply comes first so that the wait is under way and the code being tried is
        // what ends it, on the second poll.
        answer_queries(
            {arduino_message{request_straight, 40, 0}, arduino_message{std::int16_t(code), 21, 0}});
        stop_detect();
        EXPECT_EQ(polls(), 2);
        EXPECT_EQ(run_state, 0);
        EXPECT_EQ(speed, 21);
    }
}

TEST_F(stop_detection, has_no_limit_while_the_motion_is_reported) {
    std::vector<std::optional<arduino_message>> replies(400,
                                                        arduino_message{request_straight, 30, 0});
    // Starting at index 1 keeps the first reply a motion; a miss there would end the wait at once.
    // Misses fall on 1, 4, 7 and so on to 397, never two in a row.
    for (std::size_t i = 1; i < replies.size(); i += 3) {
        replies[i].reset();
    }
    // This stop has index 400, hence the 401 polls expected below.
    replies.push_back(arduino_message{request_stop, 25, 0});
    answer_queries(replies);
    stop_detect();
    EXPECT_EQ(polls(), 401);
    EXPECT_EQ(speed, 25);
}

// Each course as the controller sees it when every motion ends after one poll on a stop whose
// first argument is the feedback `s`: first motion at 30, the motions that follow the reports
// at s, the fixed ones at 20.
const std::string course1 = "str:30,100 wait marker:90 str:s,-10 wait str:20,10 wait";

const std::string lap2 =
    "line:20 str:s,40 wait line:0 str:20,20 wait turn:s,88 wait str:20,-20 wait "
    "line:20 str:s,60 wait line:0 marker:90 sleep:3000 str:s,-10 wait str:20,10 wait";
// Built at start-up from the lap text, which must be defined above it: strings in one source file
// are constructed in the order they appear.
const std::string course2 = "line:20 str:30,60 wait " + repeat(lap2, 4);

const std::string lap3 =
    "str:s,40 wait str:20,20 wait turn:s,88 wait str:20,-20 wait "
    "str:s,60 wait marker:90 sleep:3000 str:s,-10 wait str:20,10 wait";
const std::string course3 = "str:30,60 wait " + repeat(lap3, 4);

const std::string lap4 =
    "line:20 str:s,90 wait line:0 str:20,20 wait turn:s,88 wait str:20,-20 wait "
    "line:20 str:s,60 wait line:0 marker:91 sleep:3000 str:s,-10 wait str:20,10 wait";
// Unlike courses 2 and 3, this one goes on after its four laps with three more motions, each with
// its own wait.
const std::string course4 =
    "line:20 str:30,90 wait " + repeat(lap4, 4) + "str:s,30 wait turn:s,88 wait str:s,75 wait";

struct course_case {
    int course;
    const std::string& script;
};

// The table refers to the scripts without copying them.
const course_case course_cases[] = {{1, course1}, {2, course2}, {3, course3}, {4, course4}};

class course : public ::testing::Test {
  protected:
    std::string run_course(int course, std::int16_t feedback) {
        fake::reset();
        run_state = 0;
        speed = 0;
        // The feedback is what the peer reports as speed, which the course then uses for its
        // follow-up motions.
        motion_script::install_motion_peer(feedback);
        testing::internal::CaptureStdout();
        run(course);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(course, sends_its_requests_with_the_reported_speed_and_pauses) {
    for (const course_case& c : course_cases) {
        // Both values differ from the fixed speeds 20 and 30, so a motion sent at a fixed speed in
        // place of the reported one cannot pass.
        for (std::int16_t feedback : {25, 33}) {
            SCOPED_TRACE(testing::Message() << "course " << c.course << " feedback " << feedback);
            EXPECT_EQ(run_course(c.course, feedback), "End\n");
            const auto expected = expect(c.script, feedback);
            EXPECT_EQ(fake::sent(), expected.sent);
            EXPECT_EQ(fake::sleeps(), expected.sleeps);
            EXPECT_EQ(speed, feedback);
        }
    }
}

// Counts written out by hand check the scripts independently. Course 2 has one opening motion and
// four laps of seven, 1 + 28 = 29, and 1 + 4 * 4 = 17 line requests; course 4 adds three closing
// motions for 32.
TEST_F(course, matches_the_request_counts) {
    struct counts {
        int course, lines, motions, markers, waits, pauses;
    };
    for (const counts& c : {counts{1, 0, 3, 1, 3, 0}, counts{2, 17, 29, 4, 29, 4},
                            counts{3, 0, 29, 4, 29, 4}, counts{4, 17, 32, 4, 32, 4}}) {
        SCOPED_TRACE(c.course);
        run_course(c.course, 25);
        counts seen{c.course, 0, 0, 0, 0, 0};
        for (const auto& m : fake::sent()) {
            // Each comparison adds 1 when true and 0 when false.
            seen.lines += m.message.code == request_line;
            seen.motions += m.message.code == request_straight || m.message.code == request_turn;
            seen.markers += m.message.code == request_marker;
            seen.waits += m.message.code == request_runmode_query;
        }
        for (unsigned us : fake::sleeps()) {
            // Counts only the three-second pauses; the shorter sleeps of the waits are left out.
            seen.pauses += us == 3'000'000;
        }
        EXPECT_EQ(seen.lines, c.lines);
        EXPECT_EQ(seen.motions, c.motions);
        EXPECT_EQ(seen.markers, c.markers);
        // A wait takes two queries with this peer, so the three waits of course 1 show up as six.
        EXPECT_EQ(seen.waits, 2 * c.waits);
        EXPECT_EQ(seen.pauses, c.pauses);
    }
}

TEST_F(course, any_other_number_sends_one_stop_and_no_wait) {
    // The lowest int is written as a subtraction because 2147483648 itself does not fit an int,
    // and the list needs one type.
    for (int course : {0, 5, -1, 100, -2147483647 - 1}) {
        SCOPED_TRACE(course);
        EXPECT_EQ(run_course(course, 25), "End\n");
        EXPECT_EQ(fake::sent(), (std::vector<fake::timed_message>{{0, {request_stop, 0, 0}}}));
        EXPECT_TRUE(fake::sleeps().empty());
        // The fixture had set the speed to 0, so the 30 comes from the run itself; no query was
        // sent that could have reported one.
        EXPECT_EQ(speed, 30);
    }
}

}  // namespace
