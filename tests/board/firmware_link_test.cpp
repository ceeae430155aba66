// The firmware on the emulated board, driven through the programs' own link (lib/arduino and
// lib/request on the simulated platform), in real time: what each request does to the pins and
// the reply each query gets. How soon the replies come is measured in board time, beside the
// board's own tests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/board_process.h"
#include "lib/arduino.h"
#include "lib/request.h"
#include "platform/sim_folder.h"
#include "tests/support/firmware_steps.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr unsigned battery_1_mv = 2800;  // 8.40 V behind the divider
constexpr unsigned battery_2_mv = 2450;  // 7.35 V
constexpr int power_up_width_us = 1000;
constexpr auto reply_within = 2s;

// One board per test, its serial line linked as $ROBOT_SIM_DIR/ttyACM0 and opened by
// arduino_open as a program opens it.
class firmware_link : public testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/firmware-link-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
        setenv("ROBOT_SIM_DIR", folder, 1);
        const board_start how{
            AVRSIM,
            FIRMWARE_ELF,
            dir_ + "/" + sim_folder::serial_file,
            {firmware_pins().left_step, firmware_pins().left_dir, firmware_pins().right_step,
             firmware_pins().right_dir, "OC1A", "OC1B"},
            {{0, battery_1_mv}, {1, battery_2_mv}},
            false,
            stop_switch_closed()};
        std::string error;
        ASSERT_TRUE(board_.start(how, &error)) << error;
        ASSERT_EQ(arduino_open(), 0);
    }
    void TearDown() override {
        arduino_close();
        board_.stop();
        std::filesystem::remove_all(dir_);
    }

    // A query and its reply through the link's own send and read. The board keeps the wall
    // clock's time here, and on a busy machine it may fall behind by more than the 50 ms that
    // request_query gives a reply: these tests are about what the replies say, and how soon
    // they come is measured in board time, beside the board's own tests.
    arduino_message query(std::int16_t code) {
        arduino_clear();
        arduino_send({code, 0, 0});
        const auto until = steady::now() + reply_within;
        arduino_message reply{-99, -99, -99};
        while (arduino_receive(&reply) != 0) {
            if (steady::now() > until) {
                ADD_FAILURE() << "no reply to " << code;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        return reply;
    }
    // Polls the run mode as the completion wait does, until the motion has ended.
    void wait_for_rest(std::chrono::seconds limit = 20s) {
        const auto until = steady::now() + limit;
        while (query(request_runmode_query).code != 1) {
            ASSERT_LT(steady::now(), until) << "the motion did not end";
            std::this_thread::sleep_for(100ms);
        }
        settle();
    }
    // The wheels ramp down after a stop (a quarter second from 30 cm/s), and the pin events lag
    // a little behind. On a busy machine the board falls behind the wall clock: settled once no
    // step has come for a while, not after a time.
    void settle() {
        std::this_thread::sleep_for(400ms);
        wheel_steps last = steps();
        for (const auto until = steady::now() + 20s; steady::now() < until;) {
            std::this_thread::sleep_for(300ms);
            const wheel_steps now = steps();
            if (now.left == last.left && now.right == last.right) {
                return;
            }
            last = now;
        }
        ADD_FAILURE() << "the wheels did not come to rest";
    }
    void take_events() {
        for (pin_event& e : board_.read_events()) {
            events_.push_back(std::move(e));
        }
    }

    // Each wheel's steps, forwards positive, from its STEP rising edges and its DIR level.
    struct wheel_steps {
        long left = 0;
        long right = 0;
    };
    wheel_steps steps() {
        take_events();
        wheel_steps s;
        bool left_forward = false;
        bool right_forward = false;
        for (const pin_event& e : events_) {
            const firmware_pin_names& pins = firmware_pins();
            if (e.pin == pins.left_dir) {
                left_forward = e.level != 0;
            } else if (e.pin == pins.right_dir) {
                right_forward = e.level != 0;
            } else if (e.pin == pins.left_step && e.level == 1) {
                s.left += left_forward ? 1 : -1;
            } else if (e.pin == pins.right_step && e.level == 1) {
                s.right += right_forward ? 1 : -1;
            }
        }
        return s;
    }
    // The pulse widths set on a servo output since the firmware started with level 0 (1000 us),
    // which the board reports, if at all, at a time of its own.
    std::vector<int> widths(const std::string& pin) {
        take_events();
        std::vector<int> out;
        for (const pin_event& e : events_) {
            if (e.pin == pin && !(out.empty() && e.level == power_up_width_us)) {
                out.push_back(e.level);
            }
        }
        return out;
    }

    board_process board_;
    std::string dir_;
    std::vector<pin_event> events_;
};

struct reply_case {
    const char* what;
    std::int16_t code;
    arduino_message expected;
};

TEST_F(firmware_link, each_query_at_power_up_gets_its_reply) {
    // 8.40 V reads 2.80 V at the pin, 572 or 573 counts: within two hundredths.
    const arduino_message run_mode = query(request_runmode_query);
    EXPECT_EQ(run_mode.code, request_stop);
    EXPECT_EQ(run_mode.arg1, 0);
    EXPECT_EQ(run_mode.arg2, 1) << "what reset the board: the power-up";
    const arduino_message distance = query(request_dist_query);
    EXPECT_EQ(distance.code, 0);
    EXPECT_EQ(distance.arg1, 0);
    const arduino_message battery = query(request_batt_query);
    EXPECT_NEAR(battery.arg1, 840, 2);
    EXPECT_NEAR(battery.arg2, 735, 2);
    EXPECT_EQ(battery.code, battery.arg1);
    double volts = 0;
    ASSERT_EQ(request_get_batt(&volts), 0);
    EXPECT_NEAR(volts, 8.40, 0.02);
}

TEST_F(firmware_link, each_motion_reported_at_once_and_its_steps_exact) {
    struct motion_case {
        int mode;  // as the callers number them: 1 straight, 2 turn
        int speed;
        int amount;
        int reply_code;
        long left;
        long right;
    };
    const long cm20 = firmware_steps_for_cm(20);
    const long deg45 = firmware_steps_for_degrees(45);
    const motion_case cases[] = {
        {1, 30, 20, request_straight, cm20, cm20},
        {1, 20, -20, request_straight, -cm20, -cm20},
        {2, 90, 45, request_turn, -deg45, deg45},
        {2, 45, -45, request_turn, deg45, -deg45},
    };
    wheel_steps before{};
    for (const motion_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.speed << " " << c.amount);
        request_set_runmode(c.mode, c.speed, c.amount);
        const arduino_message running = query(request_runmode_query);
        EXPECT_EQ(running.code, c.reply_code) << "the very next query reports the motion";
        EXPECT_EQ(running.arg1, c.speed);
        wait_for_rest();
        const wheel_steps after = steps();
        EXPECT_EQ(after.left - before.left, c.left);
        EXPECT_EQ(after.right - before.right, c.right);
        before = after;
        const arduino_message at_rest = query(request_runmode_query);
        EXPECT_EQ(at_rest.arg1, c.speed) << "at rest, the speed of the last motion";
    }
    const arduino_message distance = query(request_dist_query);
    EXPECT_EQ(distance.arg1, 0) << "the last motion was a turn";
}

TEST_F(firmware_link, a_new_motion_replaces_the_one_under_way_and_a_stop_ends_it) {
    request_set_runmode(1, 30, 30000);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(query(request_runmode_query).code, request_straight);
    request_set_runmode(2, 90, 90);
    const arduino_message turning = query(request_runmode_query);
    EXPECT_EQ(turning.code, request_turn) << "the turn replaced the run at once";
    EXPECT_EQ(turning.arg1, 90);
    wait_for_rest();
    // Both wheels ran the same straight part; the turn's own steps show in their difference.
    const wheel_steps after_turn = steps();
    EXPECT_GT(after_turn.left + after_turn.right, 0) << "the run had begun";
    EXPECT_EQ(after_turn.right - after_turn.left, 2 * firmware_steps_for_degrees(90));

    request_set_runmode(1, 30, 30000);
    std::this_thread::sleep_for(500ms);
    request_set_runmode(0, 0, 0);
    const arduino_message stopped = query(request_runmode_query);
    EXPECT_EQ(stopped.code, request_stop) << "a stop ends the motion at once";
    EXPECT_EQ(stopped.arg1, 30) << "and keeps its speed";
    settle();
    const long driven = steps().left - after_turn.left;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(steps().left - after_turn.left, driven) << "the wheels have stopped";
    const arduino_message distance = query(request_dist_query);
    EXPECT_NEAR(distance.arg1, driven / firmware_steps_for_cm(1), 1);
}

TEST_F(firmware_link, the_tools_get_their_levels_and_the_arc_and_unknown_codes_do_nothing) {
    request_set_line(50);
    request_set_marker(95);
    request_set_ark(30, 60);
    arduino_send({unused_code_from(request_arc), 1, 1});
    arduino_send({-1, 0, 0});
    const arduino_message reply = query(request_runmode_query);
    EXPECT_EQ(reply.code, request_stop) << "nothing moves";
    settle();
    EXPECT_EQ(widths("OC1A"), std::vector<int>({1500}));
    EXPECT_EQ(widths("OC1B"), std::vector<int>({1950}));
    EXPECT_EQ(steps().left, 0);
}

TEST_F(firmware_link, three_frames_back_to_back_are_each_acted_on) {
    // The course program's last words: stop, line tool 0, marker 0, written in one go.
    request_set_line(80);
    request_set_marker(90);
    request_set_runmode(1, 20, 30000);
    std::this_thread::sleep_for(300ms);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(3 * sizeof(arduino_frame));  // else GCC 12 at -O3 sees an overflow in insert
    for (const arduino_message m :
         {arduino_message{request_stop, 0, 0}, arduino_message{request_line, 0, 0},
          arduino_message{request_marker, 0, 0}}) {
        const arduino_frame f = arduino_encode1(arduino_encode2(m));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    ASSERT_EQ(write(board_.wire(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    EXPECT_EQ(query(request_runmode_query).code, request_stop);
    settle();
    EXPECT_EQ(widths("OC1A"), std::vector<int>({1800, 1000}));
    EXPECT_EQ(widths("OC1B"), std::vector<int>({1900, 1000}));
}

TEST_F(firmware_link, a_frame_cut_short_gives_way_to_the_whole_one_after_it) {
    // Three bytes of a straight run, as when the Pi stops a thread mid-frame, then a query.
    const arduino_frame run = arduino_encode1(arduino_encode2({request_straight, 30, 100}));
    ASSERT_EQ(write(board_.wire(), run.data(), 3), 3);
    const arduino_message reply = query(request_runmode_query);
    EXPECT_EQ(reply.code, request_stop) << "the cut run was dropped, the query answered";
    EXPECT_EQ(reply.arg1, 0);
    settle();
    EXPECT_EQ(steps().left, 0);
    ASSERT_EQ(write(board_.wire(), run.data(), 6), 6);
    request_set_runmode(2, 45, 30);
    EXPECT_EQ(query(request_runmode_query).code, request_turn)
        << "the whole turn after six cut bytes";
}

TEST_F(firmware_link, wrapped_values_run_the_way_their_sixteen_bits_say) {
    struct wrap_case {
        int mode;
        int amount;  // as the push-button drive passes it; 16 bits go out
        int reply_code;
        int left_sign;
        int right_sign;
    };
    const wrap_case cases[] = {
        {2, 40000, request_turn, +1, -1},   // -25536: clockwise
        {2, -40000, request_turn, -1, +1},  // 25536: counter-clockwise
        {1, 30000, request_straight, +1, +1},
        {1, -30000, request_straight, -1, -1},
    };
    for (const wrap_case& c : cases) {
        SCOPED_TRACE(c.amount);
        const wheel_steps before = steps();
        request_set_runmode(c.mode, 30, c.amount);
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(query(request_runmode_query).code, c.reply_code) << "still running";
        request_set_runmode(0, 0, 0);
        settle();
        const wheel_steps after = steps();
        EXPECT_GT((after.left - before.left) * c.left_sign, 0);
        EXPECT_GT((after.right - before.right) * c.right_sign, 0);
    }
}

}  // namespace
