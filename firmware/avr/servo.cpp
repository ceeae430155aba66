#include "firmware/avr/servo.h"

#include <avr/io.h>

#include "firmware/board.h"
#include "firmware/config.h"
#include "firmware/levels.h"

namespace {

// clk/8: Timer1 counts half microseconds.
constexpr uint32_t counts_per_us = config::cpu_hz / 8 / 1000000;
static_assert(config::cpu_hz % 8000000 == 0, "whole counts per microsecond");
static_assert(config::servo_period_us * counts_per_us <= 65536, "the period fits Timer1");

// The output is high from the counter's bottom through the compare value.
uint16_t compare_for(uint8_t level) {
    return uint16_t(servo_pulse_us(level) * counts_per_us - 1);
}

constexpr uint8_t servo_bits = _BV(config::line_servo_bit) | _BV(config::marker_servo_bit);

}  // namespace

void servo_pins_low() {
    PORTB &= uint8_t(~servo_bits);
    DDRB |= servo_bits;
}

void servo_init() {
    // Level 0 before the timer runs, so that the first pulse is already the right one; then
    // fast PWM up to ICR1 (mode 14), both outputs high from the bottom to their compare value.
    OCR1A = compare_for(0);
    OCR1B = compare_for(0);
    ICR1 = uint16_t(config::servo_period_us * counts_per_us - 1);
    TCCR1A = _BV(COM1A1) | _BV(COM1B1) | _BV(WGM11);
    TCCR1B = _BV(WGM13) | _BV(WGM12) | _BV(CS11);
}

// The compare registers are double-buffered: a new width starts with the next period.
void board_set_servo_level(servo_output which, uint8_t level) {
    if (which == servo_output::line_tool) {
        OCR1A = compare_for(level);
    } else {
        OCR1B = compare_for(level);
    }
}
