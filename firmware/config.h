// Every pin and constant of the motor controller in one place. Plain C++ with no AVR header, so
// that the host side (robotsim, the tests) reads the same numbers as the firmware.
#pragma once

#include <stdint.h>

namespace config {

// The board: ATmega328P at 16 MHz; the serial line 8N1 at the baud of serial_line.h.
constexpr uint32_t cpu_hz = 16000000;

// Pins, as bit numbers of their AVR port (Arduino pin in the comment).
constexpr uint8_t left_step_bit = 4;             // PD4, D4: rising edge = one step
constexpr uint8_t left_dir_bit = 5;              // PD5, D5: high = this wheel drives forward
constexpr uint8_t right_step_bit = 6;            // PD6, D6
constexpr uint8_t right_dir_bit = 7;             // PD7, D7
constexpr uint8_t driver_enable_bit = 0;         // PB0, D8: common ENABLE, active low
constexpr uint8_t line_servo_bit = 1;            // PB1, D9: Timer1 OC1A
constexpr uint8_t marker_servo_bit = 2;          // PB2, D10: Timer1 OC1B
constexpr uint8_t battery_channels[2] = {0, 1};  // ADC0 (A0) and ADC1 (A1)

// Wheels and drivers (A4988/DRV8825 class).
constexpr uint32_t wheel_diameter_mm = 65;
constexpr uint32_t track_width_mm = 120;  // between the wheels' contact points
constexpr uint32_t full_steps_per_turn = 200;
constexpr uint32_t microsteps = 4;  // MS1..MS3 strapped on the driver board to match
constexpr uint32_t steps_per_turn = full_steps_per_turn * microsteps;

// pi as 355/113 (0.27 ppm off): the firmware counts steps with integers only, and the host side
// converts back with the same fraction, so both agree to the step.
constexpr uint32_t pi_numerator = 355;
constexpr uint32_t pi_denominator = 113;

// Steps of each wheel per cm of straight run: steps_per_cm_num / steps_per_cm_den.
constexpr uint64_t steps_per_cm_num = uint64_t(steps_per_turn) * 10 * pi_denominator;
constexpr uint64_t steps_per_cm_den = uint64_t(pi_numerator) * wheel_diameter_mm;
// Steps of each wheel per degree of turn on the spot (each wheel runs track * pi / 360 per
// degree, so pi cancels): steps_per_degree_num / steps_per_degree_den.
constexpr uint64_t steps_per_degree_num = uint64_t(steps_per_turn) * track_width_mm;
constexpr uint64_t steps_per_degree_den = uint64_t(wheel_diameter_mm) * 360;

constexpr double steps_per_cm = double(steps_per_cm_num) / double(steps_per_cm_den);
constexpr double steps_per_degree = double(steps_per_degree_num) / double(steps_per_degree_den);

// The step tick: the wheels' step pulses are placed on this grid; a pulse is high for one tick,
// so a wheel makes at most tick_hz / 2 steps a second.
constexpr uint32_t tick_hz = 10000;
constexpr uint32_t max_step_rate = tick_hz / 2;  // steps/s: about 127 cm/s, 1200 deg/s
// The ramp: a wheel starts and stops at once up to start_step_rate and changes its rate by at
// most acceleration beyond it, re-planned every ramp_ticks ticks.
constexpr uint32_t start_step_rate = 200;  // steps/s: about 5 cm/s
constexpr uint32_t acceleration = 30000;   // steps/s^2: about 7.7 m/s^2, 40 ms up to 30 cm/s
constexpr uint32_t ramp_ticks = 16;        // 1.6 ms

// Hobby servos on Timer1: a pulse every 20 ms, 1000 us + 10 us per level, level 0..100.
constexpr uint32_t servo_period_us = 20000;
constexpr uint32_t servo_min_pulse_us = 1000;
constexpr uint32_t servo_us_per_level = 10;
constexpr int servo_max_level = 100;

// Batteries: each through a divider of battery_divider_ratio : 1 into an ADC input, 10 bits
// against AVcc = 5.00 V, so 8.40 V reads 2.80 V at the pin.
constexpr uint32_t adc_reference_mv = 5000;
constexpr uint32_t adc_counts = 1024;
constexpr uint32_t battery_divider_ratio = 3;

}  // namespace config
