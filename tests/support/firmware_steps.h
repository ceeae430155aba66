// What the firmware makes of a request, from its configuration header: the steps of a straight
// run or a turn, and the names of its pins as the emulated board reports them (the voltage at a
// battery's input is firmware_pins.h's).
#pragma once

#include <string>
#include <vector>

#include "board/firmware_pins.h"

long firmware_steps_for_cm(int cm);
long firmware_steps_for_degrees(int degrees);
struct firmware_pin_names {
    std::string left_step;
    std::string left_dir;
    std::string right_step;
    std::string right_dir;
    std::string enable;
    std::string line_servo;
    std::string marker_servo;
    std::string stop_switch;
};
const firmware_pin_names& firmware_pins();

// An output and the level it takes at once after a reset: the drivers off, every other line low.
struct pin_level {
    std::string pin;
    int level;
};
const std::vector<pin_level>& firmware_rest_levels();
