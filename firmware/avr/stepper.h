// The step tick: Timer2 calls the planner tick_hz times a second while the wheels have work and
// puts its pulses on the STEP and DIR pins; the drivers are enabled while a motion is under way
// or a wheel still turns.
#pragma once

#include "../planner.h"

extern planner motion_planner;

void stepper_init();
// After each request: starts the tick when the planner has work, and enables or releases the
// drivers. The tick stops itself when the wheels are done.
void stepper_update();
