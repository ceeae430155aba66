// The line tool and the marker as hobby servos on Timer1's two compare outputs: hardware PWM,
// a pulse every 20 ms whose width gives the level, with no interrupt and no jitter.
#pragma once

// The servo lines as outputs, low: no pulse until the timer runs.
void servo_pins_low();
// Level 0 on both, then the timer.
void servo_init();
// A tool at a level above 0: the line tool down or the marker on.
bool servo_tool_down();
// In the stop switch's interrupt: both at level 0 from the next period on.
void servo_trip();
