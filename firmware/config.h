// Every pin and constant of the motor controller in one place. Plain C++ with no AVR header, so
// that the host side (robotsim, the tests) reads the same numbers as the firmware.
#pragma once

#include <stdint.h>

namespace config {

// The board: ATmega328P at 16 MHz; the serial line 8N1 at the baud of serial_line.h.
constexpr uint32_t cpu_hz = 16000000;

// A pin of the ATmega328P: the letter of its port and its bit there.
struct pin {
    char port;  // 'B', 'C' or 'D'
    uint8_t bit;
};

// The pin map (Arduino pin in the comment), laid out as the common Uno stepper shield (CNC Shield
// V3) has them: the left wheel's driver in the X socket, the right wheel's in the Y socket, the
// servos, the batteries and the stop switch on headers the shield leaves free. A pin moves with
// one edit here; the two STEP pins share a port (both wheels step with one write), and the servos
// are Timer1's own outputs.
constexpr pin left_step{'D', 2};                 // D2, X.STEP: rising edge = one step
constexpr pin left_dir{'D', 5};                  // D5, X.DIR: high = this wheel forward
constexpr pin right_step{'D', 3};                // D3, Y.STEP
constexpr pin right_dir{'D', 6};                 // D6, Y.DIR
constexpr pin driver_enable{'B', 0};             // D8, EN: common ENABLE, active low
constexpr pin line_servo{'B', 1};                // D9, X end stop header: Timer1 OC1A
constexpr pin marker_servo{'B', 2};              // D10, Y end stop header: Timer1 OC1B
constexpr pin stop_switch{'C', 2};               // A2, Resume header: the emergency stop, to GND
constexpr uint8_t battery_channels[2] = {0, 1};  // A0 (Abort) and A1 (Hold) headers

// The emergency stop: a normally closed switch from stop_switch to GND, against the pin's own
// pull-up. The loop open, or its wire broken, stops everything; it counts as closed again once
// it has stayed closed for stop_switch_settle_ms. Without a switch the pin floats: set
// stop_switch_fitted to false (or fit a wire from A2 to GND).
constexpr bool stop_switch_fitted = true;
constexpr uint32_t stop_switch_settle_ms = 50;

// Wheels and drivers: NEMA 17 steppers (about 0.4 N m holding torque, 1.5 A) on A4988 or
// DRV8825 drivers from a 12 V battery.
constexpr uint32_t wheel_diameter_mm = 65;
constexpr uint32_t track_width_mm = 120;  // between the wheels' contact points
constexpr uint32_t full_steps_per_turn = 200;
constexpr uint32_t microsteps = 4;  // the shield's jumpers under each driver set to match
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

// The ramp of each wheel (docs/firmware.md says why these numbers): it starts and stops at once
// up to start_step_rate, changes its rate by at most acceleration beyond it, and never steps
// faster than top_step_rate; a speed asked beyond the top runs at the top.
constexpr uint32_t start_step_rate = 200;  // steps/s: about 5 cm/s
constexpr uint32_t acceleration = 4000;    // steps/s^2: about 1.0 m/s^2, 0.1 g
constexpr uint32_t top_step_rate = 4000;   // steps/s: about 102 cm/s, 300 rpm at the motor
// The rate is set anew for every run of steps of about this length (at least one step).
constexpr uint32_t segment_hz = 256;  // about 3.9 ms

// The step timer: each wheel's steps are timed to half a microsecond by a compare unit of its
// own; a step pulse is high for at least step_pulse_ns (DRV8825: 1.9 us, A4988: 1 us).
constexpr uint32_t step_timer_hz = cpu_hz / 8;
constexpr uint32_t step_pulse_ns = 2000;

// The drivers stay enabled while a motion is asked or a tool is down, and for hold_after_rest_ms
// after the wheels came to rest with the tools up (docs/firmware.md says why 5 s); hold_forever
// keeps them on from the first motion for as long as the board runs. After the drivers were
// off, the first step waits driver_wake_us for the coils' current to build up.
constexpr uint32_t hold_forever = 0xFFFFFFFF;
constexpr uint32_t hold_after_rest_ms = 5000;
constexpr uint32_t driver_wake_us = 2000;

// Hobby servos on Timer1: a pulse every 20 ms, 1000 us + 10 us per level, level 0..100.
constexpr uint32_t servo_period_us = 20000;
constexpr uint32_t servo_min_pulse_us = 1000;
constexpr uint32_t servo_us_per_level = 10;
constexpr int servo_max_level = 100;

// Batteries: each through a divider of battery_divider_ratio : 1 into an ADC input, 10 bits
// against AVcc = 5.00 V, so 8.40 V reads 2.80 V at the pin. A reading is the mean of
// battery_samples conversions, the two batteries in turn one every millisecond: a new reading
// every 16 ms.
constexpr uint32_t adc_reference_mv = 5000;
constexpr uint32_t adc_counts = 1024;
constexpr uint32_t battery_divider_ratio = 3;
constexpr uint8_t battery_samples = 8;

// The watchdog resets the board when the main loop has not come round for this long.
constexpr uint32_t watchdog_ms = 120;

}  // namespace config
