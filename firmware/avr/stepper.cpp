#include "stepper.h"

#include <avr/interrupt.h>
#include <avr/io.h>

#include "../board.h"
#include "../config.h"

planner motion_planner;

namespace {

constexpr uint8_t step_bits = _BV(config::left_step_bit) | _BV(config::right_step_bit);
constexpr uint8_t dir_bits = _BV(config::left_dir_bit) | _BV(config::right_dir_bit);
constexpr uint8_t enable_bit = _BV(config::driver_enable_bit);

// Timer2 in CTC mode at clk/64.
constexpr uint32_t timer_hz = config::cpu_hz / 64;
static_assert(timer_hz % config::tick_hz == 0, "the tick must be a whole number of timer counts");
constexpr uint8_t compare = uint8_t(timer_hz / config::tick_hz - 1);
static_assert(timer_hz / config::tick_hz <= 256, "Timer2 counts to 256 at most");

void tick_start() {
    TCNT2 = 0;
    TCCR2B = _BV(CS22);
}

void tick_stop() {
    TCCR2B = 0;
}

bool tick_running() {
    return TCCR2B != 0;
}

void drivers(bool on) {
    if (on) {
        PORTB &= uint8_t(~enable_bit);
    } else {
        PORTB |= enable_bit;
    }
}

}  // namespace

ISR(TIMER2_COMPA_vect) {
    const step_pulses pulses = motion_planner.tick();
    uint8_t dir = 0;
    dir |= pulses.left_forward ? _BV(config::left_dir_bit) : 0;
    dir |= pulses.right_forward ? _BV(config::right_dir_bit) : 0;
    // Both STEP pins low and DIR set first; the drivers want DIR steady 200 ns before a step.
    PORTD = uint8_t((PORTD & ~(step_bits | dir_bits)) | dir);
    __builtin_avr_delay_cycles(6);
    uint8_t steps = 0;
    steps |= pulses.left_step ? _BV(config::left_step_bit) : 0;
    steps |= pulses.right_step ? _BV(config::right_step_bit) : 0;
    PORTD |= steps;
    if (!motion_planner.busy() && !steps) {
        tick_stop();
        drivers(motion_planner.running());
    }
}

void stepper_init() {
    PORTB |= enable_bit;  // drivers off until the first motion
    DDRB |= enable_bit;
    PORTD &= uint8_t(~(step_bits | dir_bits));
    DDRD |= step_bits | dir_bits;
    TCCR2A = _BV(WGM21);
    OCR2A = compare;
    TIMSK2 = _BV(OCIE2A);
}

void stepper_update() {
    interrupt_lock lock;
    const bool busy = motion_planner.busy();
    drivers(busy || motion_planner.running());
    if (busy && !tick_running()) {
        tick_start();
    }
}
