// The wire with controllers other than the built-in model, driven through the loop on a real
// pseudo-terminal: one that answers later from a deadline of its own, and one whose replies come
// in on a descriptor of its own, as a controller in a process of its own answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "run/controller_part.h"
#include "tests/robotsim/run_fixture.h"

namespace {

using testing::ElementsAre;

// What every double keeps: what it was given, and a course that never moves.
class recording_controller : public controller_part {
  public:
    explicit recording_controller(controller_hooks hooks) : hooks_(std::move(hooks)) {}

    void take(const wire_event& sent, double t) override {
        taken.push_back(sent);
        if (sent.what == wire_event::kind::frame) {
            arduino_frame f{};
            std::copy(sent.bytes.begin(), sent.bytes.end(), f.begin());
            took_frame(arduino_decode2(arduino_decode1(f)), t);
        }
    }
    void course_ended(double) override {}
    void finish(double) override {}
    pose pose_at(double) const override { return path_.where(); }
    const robot_path& path() const override { return path_; }
    int motions() const override { return 0; }
    battery_level battery_at(double) const override { return {840, 700}; }

    std::vector<wire_event> taken;

  protected:
    virtual void took_frame(arduino_message request, double t) = 0;
    void reply(arduino_message m, double t) {
        hooks_.reply(arduino_encode1(arduino_encode2(m)), t);
    }

  private:
    controller_hooks hooks_;
    robot_path path_;
};

// The reply of the double to each query: at rest with speed 30, or the two battery readings.
arduino_message answer_to(int query) {
    return query == request_batt_query ? arduino_message{840, 840, 700}
                                       : arduino_message{request_stop, 30, 0};
}

bool is_query(int code) {
    return code == request_runmode_query || code == request_dist_query ||
           code == request_batt_query;
}

// Answers each query `delay` seconds after it, from its own deadline.
class later_controller final : public recording_controller {
  public:
    later_controller(controller_hooks hooks, double delay)
        : recording_controller(std::move(hooks)), delay_(delay) {}

    std::optional<double> deadline() const override {
        if (due_.empty()) {
            return std::nullopt;
        }
        return due_.front().first;
    }
    void on_time(double t) override {
        while (!due_.empty() && due_.front().first <= t) {
            reply(due_.front().second, t);
            due_.pop_front();
        }
    }

  private:
    void took_frame(arduino_message request, double t) override {
        if (is_query(request.code)) {
            due_.push_back({t + delay_, answer_to(request.code)});
        }
    }

    double delay_;
    std::deque<std::pair<double, arduino_message>> due_;
};

// Its replies come in as frames on a pipe that the test writes, as from an emulated board.
class board_controller final : public recording_controller {
  public:
    board_controller(controller_hooks hooks, int board, const sim_clock& clock)
        : recording_controller(std::move(hooks)), board_(board), clock_(clock) {}

    void watch(std::vector<int>* fds) const override { fds->push_back(board_); }
    void on_ready(int fd) override {
        arduino_frame f{};
        if (read(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size())) {
            reply(arduino_decode2(arduino_decode1(f)), clock_.now());
        }
    }

  private:
    void took_frame(arduino_message, double) override {}

    int board_;
    const sim_clock& clock_;
};

controller_hooks hooks_into(wire_fixture& run) {
    return {[&run](const arduino_frame& f, double t) { run.wire->reply(f, t); },
            [&run](double t, const std::string& text) { run.out.note(t, text); }};
}

const std::string run_mode_query = frame_of(request_runmode_query);
const std::string battery_query = frame_of(request_batt_query);
const std::string at_rest = frame_of(request_stop, 30, 0);
const std::string battery_reply = frame_of(840, 840, 700);

// Replies sent later than 50 ms after their query are marked with how late they went out;
// replies in time are not, and each is described by the query it answers.
TEST(wire, replies_made_later_go_out_in_the_order_of_their_queries_marked_when_late) {
    struct delay_case {
        double delay;
        bool late;
    };
    for (const delay_case& c : {delay_case{0, false}, {0.08, true}}) {
        SCOPED_TRACE(c.delay);
        wire_fixture run;
        ASSERT_TRUE(run.ok());
        later_controller controller(hooks_into(run), c.delay);
        run.connect(controller);

        run.send(run_mode_query + battery_query);
        EXPECT_EQ(run.receive(14), at_rest + battery_reply);

        const auto queries = run.out.from("prog>ctl");
        const auto replies = run.out.from("ctl>prog");
        ASSERT_EQ(queries.size(), 2u);
        ASSERT_EQ(replies.size(), 2u);
        const char* const answers[] = {"run-mode? -> at rest, speed 30", "battery? -> 8.40, 7.00"};
        for (std::size_t i = 0; i < 2; ++i) {
            const double gap_ms = (replies[i].t - queries[i].t) * 1000.0;
            if (!c.late) {
                EXPECT_EQ(replies[i].meaning, answers[i]);
                continue;
            }
            EXPECT_NEAR(gap_ms, 80, 1e-6);
            EXPECT_EQ(replies[i].meaning,
                      std::string("late, 80 ms after its query: ") + answers[i]);
        }
    }
}

TEST(wire, a_controller_answering_on_a_descriptor_of_its_own_is_served_by_the_loop) {
    wire_fixture run;
    ASSERT_TRUE(run.ok());
    int board[2];
    ASSERT_EQ(pipe(board), 0);
    board_controller controller(hooks_into(run), board[0], run.clock);
    run.connect(controller);

    run.send(battery_query);
    ASSERT_TRUE(run.turn_until([&] { return !controller.taken.empty(); }));
    ASSERT_EQ(write(board[1], battery_reply.data(), battery_reply.size()), 7);
    EXPECT_EQ(run.receive(7), battery_reply);
    const auto replies = run.out.from("ctl>prog");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].meaning.substr(replies[0].meaning.find("battery?")),
              "battery? -> 8.40, 7.00");
    close(board[0]);
    close(board[1]);
}

// A controller of another kind reads the program's bytes as they came: stray bytes and broken
// frames reach it as well, in their order.
TEST(wire, every_byte_the_program_sends_reaches_the_controller_in_order) {
    wire_fixture run;
    ASSERT_TRUE(run.ok());
    later_controller controller(hooks_into(run), 0);
    run.connect(controller);

    const std::string stray = "\x01\x02";
    const std::string broken = "\x80\x00\x40";
    run.send(stray + broken + run_mode_query);
    EXPECT_EQ(run.receive(7), at_rest);
    std::string seen;
    std::vector<wire_event::kind> kinds;
    for (const wire_event& e : controller.taken) {
        seen.append(e.bytes.begin(), e.bytes.end());
        kinds.push_back(e.what);
    }
    EXPECT_EQ(seen, stray + broken + run_mode_query);
    EXPECT_THAT(kinds, ElementsAre(wire_event::kind::stray, wire_event::kind::broken,
                                   wire_event::kind::frame));
}

// The faults of the command line sit between the wire and the controller, whatever its kind.
TEST(wire, the_faults_apply_to_the_replies_of_any_controller) {
    {
        robotsim_options options;
        options.faults.drop = 1;
        wire_fixture run(options);
        ASSERT_TRUE(run.ok());
        later_controller controller(hooks_into(run), 0.01);
        run.connect(controller);
        run.send(battery_query);
        ASSERT_TRUE(run.turn_until([&] { return !run.out.from("ctl>prog").empty(); }));
        EXPECT_EQ(run.out.from("ctl>prog")[0].meaning, "dropped: battery? -> 8.40, 7.00");
        EXPECT_EQ(run.receive(1, std::chrono::milliseconds(200)), "")
            << "a dropped reply reached the program";
    }
    {
        robotsim_options options;
        options.faults.noise = 1;
        options.faults.late_ms = 20;
        wire_fixture run(options);
        ASSERT_TRUE(run.ok());
        later_controller controller(hooks_into(run), 0.01);
        run.connect(controller);
        run.send(battery_query);
        ASSERT_TRUE(run.turn_until([&] { return run.out.from("ctl>prog").size() == 2; }));
        const auto replies = run.out.from("ctl>prog");
        EXPECT_EQ(replies[0].meaning, "noise without a start mark");
        EXPECT_EQ(replies[1].meaning, "battery? -> 8.40, 7.00") << "marked late within the window";
        const auto asked = run.out.from("prog>ctl")[0].t;
        EXPECT_NEAR(replies[1].t - asked, 0.03, 1e-9)
            << "the fault's delay comes on top of the answer's";
        const std::string got = run.receive(8);
        ASSERT_GE(got.size(), 8u);
        EXPECT_EQ(got.substr(got.size() - 7), battery_reply);
    }
}

// A reply that answers no query is shown as what it holds, and the next query's reply is still
// paired with that query.
TEST(wire, a_reply_to_no_query_does_not_shift_the_pairing) {
    wire_fixture run;
    ASSERT_TRUE(run.ok());
    later_controller controller(hooks_into(run), 0);
    run.connect(controller);
    run.wire->reply(arduino_encode1(arduino_encode2({5, 6, 7})), run.clock.now());
    run.send(battery_query);
    EXPECT_EQ(run.receive(14), frame_of(5, 6, 7) + battery_reply);
    const auto replies = run.out.from("ctl>prog");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].meaning, "reply 5, 6, 7");
    EXPECT_EQ(replies[1].meaning, "battery? -> 8.40, 7.00");
}

}  // namespace
