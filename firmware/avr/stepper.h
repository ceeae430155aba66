// The wheels' steps: Timer2 runs free at half a microsecond a count and each wheel has a compare
// unit of its own (A left, B right) whose interrupt makes the step planned for that moment and
// sets the next one; the main loop keeps each wheel's short queue of segments filled from the
// planner and drives ENABLE.
#pragma once

#include <avr/io.h>

#include "firmware/avr/pins.h"
#include "firmware/config.h"
#include "firmware/planner.h"

extern planner motion_planner;

// Pins to their safe state at once; the start-up code calls it before anything else runs.
void stepper_pins_safe();
void stepper_init();
// Called by the main loop each time round, after the requests waiting: when a request has come or
// a wheel has gone on to another segment since the last round (a place in its queue is free, or
// it has stopped), a round of planning: a segment more in each wheel's queue where there is room
// and something to plan, a wheel started once it has enough, the motion ended once its steps are
// made, the drivers enabled or released; else, when the millisecond has changed, only the
// drivers' hold. True while the planning has more to do.
bool stepper_service(uint32_t now_ms);

// The right wheel's STEP bit, when the left wheel's interrupt wrote it for both.
extern volatile uint8_t right_stepped;

// The emergency stop: stepper_trip in the stop switch's interrupt, at once (no further step, the
// drivers off), and stepper_halt in the main loop after it (the queues emptied, the motion
// ended, the drivers off until the next motion).
//
// No further step: a STEP pin that the left wheel's interrupt raised for the right wheel, whose
// own interrupt now never comes, goes low here (that step then goes uncounted: after a stop
// dead the wheels' steps are no longer exact anyway). Inline, so that the handler saves two
// registers, not all that a call may use.
inline __attribute__((always_inline)) void stepper_trip() {
    TIMSK2 &= uint8_t(~(_BV(OCIE2A) | _BV(OCIE2B)));
    drive_high(config::driver_enable);
    drive_low(config::left_step);
    drive_low(config::right_step);
    right_stepped = 0;
}
void stepper_halt(uint32_t now_ms);
