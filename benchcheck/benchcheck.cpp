// The bench test: one test of the robot chosen from a menu, then the program ends.
#include <cstdio>

#include "lib/arduino.h"
#include "lib/console.h"
#include "lib/guardian.h"
#include "lib/request.h"
#include "lib/run.h"
#include "lib/safe_stop.h"
#include "lib/standard_streams.h"
#include "lib/switch.h"
#include "platform/platform.h"
#include "protocol/gpio_pins.h"

// The square course's line-drawing answer (1 draws while running straight), or the hand test's
// sub-choice.
int state = 0;

namespace {

constexpr int output_mode = 1;
constexpr int straight_mode = 1;
constexpr int turn_mode = 2;
constexpr int fixed_speed = 20;

constexpr const char* menu =
    "走行テスト(正方形):1 スイッチテスト:2 単体テスト:3 走行テストv2:4 走行テストv3:5 "
    "走行テストv4:6";

// Set once standard input has failed: the test is given up and the program ends with -1, never
// as if the user had finished.
bool input_failed = false;

console_result read_console(const char* prompt, int* target) {
    const console_result result = console_read_int(prompt, target);
    input_failed = input_failed || result == console_result::failed;
    return result;
}

// A typed number that was never read must not reach a request: the caller gives up instead.
bool read_number(const char* prompt, int* target) {
    return read_console(prompt, target) == console_result::number;
}

}  // namespace

void line(int on) {
    request_set_line(state == 1 && on == 1 ? 50 : 0);
}

void marker() {
    request_set_marker(95);
    platform_sleep_us(3'500'000);
}

void pato(int on) {
    digitalWrite(protocol::bench_output_pin, on == 1 ? 1 : 0);
}

namespace {

// However the program ends, pin 18 is left low, as the square course leaves it. Called from a
// crash's handler too: a write of a pin takes no lock and allocates nothing (a write of the
// simulated header's file, an ioctl of a line already requested).
void pato_off() {
    pato(0);
}

// In the guardian, once the program is gone without a word: the guardian was forked before the
// GPIO was set up, and the program's hold of the line has gone with it.
void pato_off_from_guardian() {
    if (wiringPiSetupGpio() == 0) {
        pinMode(protocol::bench_output_pin, output_mode);
        pato(0);
    }
}

}  // namespace

namespace {

// Runs on timed sleeps alone: 4 s for a 100 cm side at 30 cm/s, 1.5 s for 90 deg at 90 deg/s.
void square_course() {
    // A line without a number, or the end of input, leaves state at 0: the course runs undrawn.
    if (read_console("ライン引きon:1 ライン引きoff:0", &state) == console_result::failed) {
        return;
    }
    pato(1);
    platform_sleep_us(1'000'000);
    for (int i = 0; i < 4; ++i) {
        if (state == 1) {
            line(1);
        }
        std::printf("straight%d\n", i);
        request_set_runmode(straight_mode, 30, 100);
        platform_sleep_us(4'000'000);
        line(0);
        std::printf("marker%d\n", i);
        marker();
        std::printf("rotate%d\n", i);
        request_set_runmode(turn_mode, 90, 90);
        platform_sleep_us(1'500'000);
    }
    platform_sleep_us(1'000'000);
    pato(0);
}

void button_test() {
    std::puts("全押しでbreak");
    platform_sleep_us(1'000'000);
    int decide = 1;
    int left = 1;
    int right = 1;
    do {
        switch_get(&decide, &left, &right);
        std::printf("左：%d, 決定：%d, 右：%d\n", left, decide, right);
        platform_sleep_us(100'000);
    } while (!(decide == 0 && left == 0 && right == 0));
    std::puts("break");
}

// Sends one request typed in by hand; a motion is not waited for.
void hand_test() {
    // Without a number state stays 0, which is no sub-choice.
    if (read_console("str:1 rot:2 line:3 marker:4", &state) == console_result::failed) {
        return;
    }
    int v = 0;
    int d = 0;
    switch (state) {
        case 1:
            if (read_number("speed? [cm/s]", &v) && read_number("dist? [cm]", &d)) {
                request_set_runmode(straight_mode, v, d);
            }
            break;
        case 2:
            if (read_number("speed? [deg/s]", &v) && read_number("angle? [deg]", &d)) {
                request_set_runmode(turn_mode, v, d);
            }
            break;
        case 3:
            request_set_line(80);
            platform_sleep_us(3'000'000);
            request_set_line(0);
            break;
        case 4:
            request_set_marker(80);
            platform_sleep_us(3'000'000);
            request_set_marker(0);
            break;
        default:
            break;
    }
}

void drawn_run(int v) {
    request_set_line(20);
    straight_and_wait(v, 50);
    request_set_line(0);
}

void course_v2(int v) {
    drawn_run(v);
}

void course_v3(int v) {
    straight_and_wait(v, 90);
    for (int i = 0; i < 4; ++i) {
        straight_and_wait(v, 90);
        straight_and_wait(fixed_speed, 20);
        turn_and_wait(v, 88);
        straight_and_wait(fixed_speed, -20);
        straight_and_wait(v, 60);
        request_set_marker(91);
        platform_sleep_us(3'000'000);
        straight_and_wait(v, -10);
        straight_and_wait(fixed_speed, 10);
    }
    straight_and_wait(v, 30);
    turn_and_wait(v, 88);
    straight_and_wait(v, 75);
}

void course_v4(int v) {
    drawn_run(v);
    turn_and_wait(v, 97);
    straight_and_wait(fixed_speed, -20);
    drawn_run(v);
}

// The test courses take their speed as cm/s for the straight runs and deg/s for the turns.
void test_course(void (*course)(int)) {
    int v = 0;
    if (read_number("speed?", &v)) {
        course(v);
    }
}

}  // namespace

int main() {
    standard_streams_open();
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (arduino_open() != 0) {
        return -1;
    }
    if (guardian_start(true, pato_off_from_guardian) != 0 || safe_stop_arm(true, pato_off) != 0) {
        return -1;
    }
    if (switch_open() != 0) {
        return -1;
    }
    pinMode(protocol::bench_output_pin, output_mode);
    if (!gpio_pins_ours()) {
        std::puts("failed to open GPIO");  // pin 18 is another process's: named on stderr
        return -1;
    }
    int choice = 0;
    if (!read_number(menu, &choice)) {
        return input_failed ? -1 : 0;
    }
    switch (choice) {
        case 1:
            square_course();
            break;
        case 2:
            button_test();
            break;
        case 3:
            hand_test();
            break;
        case 4:
            test_course(course_v2);
            break;
        case 5:
            test_course(course_v3);
            break;
        case 6:
            test_course(course_v4);
            break;
        default:
            break;
    }
    return input_failed ? -1 : 0;
}
