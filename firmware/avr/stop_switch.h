// The emergency stop: a normally closed switch from config::stop_switch to GND. When its loop
// opens, or its wire breaks, the pin's pull-up takes it high and the pin change interrupt stops
// everything at once: no further step, the drivers off, both tools to level 0. The main loop
// then ends the motion; until the loop has stayed closed for config::stop_switch_settle_ms,
// motion and tool requests are refused, and after that only a new motion moves the wheels.
#pragma once

#include <stdint.h>

// The pin as an input with its pull-up, its pin change interrupt on; stopped from the start if
// the loop is open. Nothing when config::stop_switch_fitted is false.
void stop_switch_init();
// Stopped: tripped and not yet closed long enough since. Set by the interrupt, cleared by the
// main loop.
extern volatile bool stop_switch_tripped;
inline bool stop_switch_stopped() {
    return stop_switch_tripped;
}
// The main loop's part, before each request and each time round: ends the motion after a trip,
// and lets go once the loop has stayed closed long enough. Inline, as it has nothing to do
// until a trip.
void stop_switch_after_trip();
inline void stop_switch_service() {
    if (stop_switch_tripped) {
        stop_switch_after_trip();
    }
}
