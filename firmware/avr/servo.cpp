#include "firmware/avr/servo.h"

#include <avr/io.h>
#include <util/atomic.h>

#include "firmware/avr/pins.h"
#include "firmware/avr/probe.h"
#include "firmware/avr/stop_switch.h"
#include "firmware/board.h"
#include "firmware/config.h"
#include "firmware/levels.h"

namespace {

static_assert(config::cpu_hz % 8000000 == 0, "whole counts per microsecond");
static_assert(config::servo_period_us * servo_counts_per_us <= 65536, "the period fits Timer1");

// Timer1's compare outputs are these pins and no others.
static_assert(config::line_servo.port == 'B' && config::line_servo.bit == 1, "OC1A is PB1");
static_assert(config::marker_servo.port == 'B' && config::marker_servo.bit == 2, "OC1B is PB2");

}  // namespace

uint8_t servo_levels[2];

void servo_pins_low() {
    drive_low(config::line_servo);
    drive_low(config::marker_servo);
    make_output(config::line_servo);
    make_output(config::marker_servo);
}

void servo_init() {
    // Level 0 before the timer runs, so that the first pulse is already the right one; then
    // fast PWM up to ICR1 (mode 14), both outputs high from the bottom to their compare value.
    OCR1A = servo_compare_for(0);
    OCR1B = servo_compare_for(0);
    ICR1 = uint16_t(config::servo_period_us * servo_counts_per_us - 1);
    TCCR1A = _BV(COM1A1) | _BV(COM1B1) | _BV(WGM11);
    TCCR1B = _BV(WGM13) | _BV(WGM12) | _BV(CS11);
}

// The compare registers are double-buffered: a new width starts with the next period. Written
// with the interrupts masked: the stop switch's interrupt writes them too, and a 16-bit
// register's two bytes go through one shared temporary register. While the stop holds, the
// tools stay at level 0.
void board_set_servo_level(servo_output which, uint8_t level) {
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        const masked_probe probe;
        if (stop_switch_stopped()) {
            return;
        }
        if (which == servo_output::line_tool) {
            OCR1A = servo_compare_for(level);
            servo_levels[0] = level;
        } else {
            OCR1B = servo_compare_for(level);
            servo_levels[1] = level;
        }
    }
}
