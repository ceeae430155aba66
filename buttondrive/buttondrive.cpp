// Steering by hand: the robot moves while buttons of the panel are held and stops when they are
// released. Requests go out only when the combination of held buttons changes, so the link stays
// silent while the buttons are held still. Pressing all three asks for new speeds; 0 and 0 end.
#include <cstdio>

#include "lib/arduino.h"
#include "lib/console.h"
#include "lib/guardian.h"
#include "lib/request.h"
#include "lib/safe_stop.h"
#include "lib/standard_streams.h"
#include "lib/switch.h"
#include "platform/platform.h"

namespace {

constexpr unsigned poll_us = 100'000;

// Long enough to last until the buttons change: every change sends a new motion or a stop.
constexpr int run_distance = 30000;
// Goes out as its low 16 bits, so the controller turns through 25536 deg the other way round.
constexpr int turn_angle = 40000;
constexpr int line_on_level = 40;

struct buttons {
    int decide;
    int left;
    int right;
    friend bool operator==(const buttons&, const buttons&) = default;
};

enum class action { forward, back, line_on, left_turn, right_turn, stop, all_pressed };

// The levels are compared with 1 (released) and 0 (held) exactly; any other level stops.
action action_for(buttons b) {
    if (b.decide == 0) {
        if (b.left == 1) {
            if (b.right == 1) {
                return action::forward;
            }
            if (b.right == 0) {
                return action::back;
            }
        } else if (b.left == 0) {
            if (b.right == 1) {
                return action::line_on;
            }
            if (b.right == 0) {
                return action::all_pressed;
            }
        }
    } else if (b.decide == 1) {
        if (b.left == 0 && b.right == 1) {
            return action::left_turn;
        }
        if (b.left == 1 && b.right == 0) {
            return action::right_turn;
        }
    }
    return action::stop;
}

void stop() {
    request_set_runmode(0, 0, 0);
    request_set_line(0);
}

// A line without a number keeps the speed typed before; before the first number there is none to
// keep, so the prompt is asked again. The end of standard input, or its failure, once it comes.
console_result read_speed(const char* prompt, int* speed, bool has_value) {
    console_result result = console_read_int(prompt, speed);
    while (result == console_result::no_number && !has_value) {
        result = console_read_int(prompt, speed);
    }
    return result;
}

// True with both speeds read; otherwise `status` is the program's: 0 at the end of input, -1 when
// input failed, never as if the user had finished.
bool read_speeds(int* str_speed, int* rot_speed, bool have_speeds, int* status) {
    console_result result = read_speed("str_speed? [cm/s]", str_speed, have_speeds);
    if (result != console_result::end && result != console_result::failed) {
        result = read_speed("rot_speed? [deg]", rot_speed, have_speeds);
    }
    if (result != console_result::end && result != console_result::failed) {
        return true;
    }
    *status = result == console_result::failed ? -1 : 0;
    return false;
}

}  // namespace

int main() {
    standard_streams_open();
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (arduino_open() != 0) {
        return -1;
    }
    if (guardian_start(false) != 0 || safe_stop_arm(false) != 0) {
        return -1;
    }
    if (switch_open() != 0) {
        return -1;
    }
    std::puts("決定＋右でバック,全押しでbreak");
    int str_speed = 0;
    int rot_speed = 0;
    int status = 0;
    if (!read_speeds(&str_speed, &rot_speed, false, &status)) {
        // No speeds will ever come: leave the robot at rest rather than in whatever state it was.
        stop();
        return status;
    }
    buttons previous{1, 1, 1};
    for (;;) {
        buttons current{};
        switch_get(&current.decide, &current.left, &current.right);
        if (current != previous) {
            switch (action_for(current)) {
                case action::forward:
                    request_set_runmode(1, str_speed, run_distance);
                    break;
                case action::back:
                    request_set_runmode(1, str_speed, -run_distance);
                    break;
                case action::line_on:
                    request_set_line(line_on_level);
                    break;
                case action::left_turn:
                    request_set_runmode(2, rot_speed, -turn_angle);
                    break;
                case action::right_turn:
                    request_set_runmode(2, rot_speed, turn_angle);
                    break;
                case action::stop:
                    stop();
                    break;
                case action::all_pressed:
                    stop();
                    if (!read_speeds(&str_speed, &rot_speed, true, &status)) {
                        return status;  // the robot was brought to rest just before the prompts
                    }
                    if (str_speed == 0 && rot_speed == 0) {
                        std::puts("break");
                        return 0;
                    }
                    break;
            }
        }
        platform_sleep_us(poll_us);
        previous = current;
    }
}
