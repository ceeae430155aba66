// The line tool and the marker as hobby servos on Timer1's two compare outputs: hardware PWM,
// a pulse every 20 ms whose width gives the level, with no interrupt and no jitter.
#pragma once

#include <avr/io.h>
#include <stdint.h>

#include "firmware/config.h"
#include "firmware/levels.h"

// The servo lines as outputs, low: no pulse until the timer runs.
void servo_pins_low();
// Level 0 on both, then the timer.
void servo_init();
// The levels as set, the line tool's and the marker's; written with the interrupts masked.
extern uint8_t servo_levels[2];

// A tool at a level above 0: the line tool down or the marker on.
inline bool servo_tool_down() {
    return (servo_levels[0] | servo_levels[1]) != 0;
}

// clk/8: Timer1 counts half microseconds. The output is high from the counter's bottom through
// the compare value.
constexpr uint32_t servo_counts_per_us = config::cpu_hz / 8 / 1000000;
constexpr uint16_t servo_compare_for(uint8_t level) {
    return uint16_t(servo_pulse_us(level) * servo_counts_per_us - 1);
}

// In the stop switch's interrupt: both at level 0 from the next period on. Inline, so that the
// handler saves two registers, not all that a call may use.
inline __attribute__((always_inline)) void servo_trip() {
    OCR1A = servo_compare_for(0);
    OCR1B = servo_compare_for(0);
    servo_levels[0] = 0;
    servo_levels[1] = 0;
}
