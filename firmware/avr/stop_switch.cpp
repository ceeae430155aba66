#include "firmware/avr/stop_switch.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/atomic.h>

#include "firmware/avr/clock.h"
#include "firmware/avr/pins.h"
#include "firmware/avr/probe.h"
#include "firmware/avr/servo.h"
#include "firmware/avr/stepper.h"
#include "firmware/avr/wake.h"
#include "firmware/board.h"
#include "firmware/config.h"

namespace {

static_assert(config::stop_switch.port == 'C', "the stop switch's interrupt is port C's, PCINT1");

bool halted;              // the main loop has ended the motion since the trip
volatile bool seen_open;  // at a trip, or by the main loop the last time it looked
uint32_t closed_since_ms;

bool loop_open() {
    return is_high(config::stop_switch);
}

inline __attribute__((always_inline)) void trip() {
    stepper_trip();
    servo_trip();
    stop_switch_tripped = true;
    seen_open = true;  // a close that comes before the main loop looks still waits its time
    wake_main_loop();
}

}  // namespace

volatile bool stop_switch_tripped;

// Any change of the pin: an open loop stops everything here and now, a closed one is the main
// loop's to time.
ISR(PCINT1_vect) {
    const masked_probe probe;
    if (loop_open()) {
        trip();
    } else {
        wake_main_loop();
    }
}

void stop_switch_init() {
    if (!config::stop_switch_fitted) {
        return;
    }
    drive_high(config::stop_switch);  // an input with its pull-up
    PCMSK1 = mask_of(config::stop_switch);
    PCIFR = _BV(PCIF1);
    PCICR |= _BV(PCIE1);
    // An open loop whose wire the pull-up has not charged yet trips when it has: the pin change
    // is latched for the interrupt.
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        if (loop_open()) {
            trip();
        }
    }
}

bool board_stopped() {
    return stop_switch_tripped;
}

void stop_switch_after_trip() {
    const uint32_t now_ms = clock_ms();
    if (!halted) {
        stepper_halt(now_ms);
        halted = true;
    }
    // Each change of the pin wakes the main loop: a close is seen as it comes, and a bounce
    // starts the time afresh.
    if (loop_open()) {
        seen_open = true;
        return;
    }
    if (seen_open) {
        seen_open = false;
        closed_since_ms = now_ms;
        return;
    }
    if (uint32_t(now_ms - closed_since_ms) < config::stop_switch_settle_ms) {
        return;
    }
    // A trip that comes now is the interrupt's, after this.
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        const masked_probe probe;
        if (!loop_open()) {
            stop_switch_tripped = false;
            halted = false;
        }
    }
}
