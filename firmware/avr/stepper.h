// The wheels' steps: Timer2 runs free at half a microsecond a count and each wheel has a compare
// unit of its own (A left, B right) whose interrupt makes the step planned for that moment and
// sets the next one; the main loop keeps each wheel's short queue of segments filled from the
// planner and drives ENABLE.
#pragma once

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
