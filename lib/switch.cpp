/*
 * Opens the GPIO for the panel's buttons and reads their levels. switch_open sets all pins up as
 * pulled-up inputs before switch_get can give meaningful levels.
 */
#include "lib/switch.h"

#include <cstdio>
#include <initializer_list>

#include "platform/platform.h"
#include "protocol/gpio_pins.h"

namespace {

using protocol::decide_pin;
using protocol::left_pin;
using protocol::right_pin;
constexpr int input_mode = 0;
constexpr int pull_up = 2;

}  // namespace

int switch_open(switch_use use) {
    if (wiringPiSetupGpio() != 0) {
        std::puts("failed to open GPIO");
        return -1;
    }
    // Returns before any pin is configured or the ownership check is made, so a busy line cannot
    // fail this case.
    if (use == switch_use::unread) {
        std::puts("GPIO opened");
        return 0;
    }
    for (int pin : {decide_pin, left_pin, right_pin}) {
        pinMode(pin, input_mode);
    }
    for (int pin : {decide_pin, left_pin, right_pin}) {
        pullUpDnControl(pin, pull_up);
    }
    // A button whose line another process holds would read as released for good.
    if (!gpio_pins_ours()) {
        std::puts("failed to open GPIO");
        return -1;
    }
    std::puts("GPIO opened");
    return 0;
}

// The pins are read one after another, so the three levels are not a single snapshot.
void switch_get(int* decide, int* left, int* right) {
    *decide = digitalRead(decide_pin);
    *left = digitalRead(left_pin);
    *right = digitalRead(right_pin);
}
