// The line tool and the marker as hobby servos on Timer1's two compare outputs: hardware PWM,
// a pulse every 20 ms whose width gives the level, with no interrupt and no jitter.
#pragma once

// The servo lines as outputs, low: no pulse until the timer runs.
void servo_pins_low();
// Level 0 on both, then the timer.
void servo_init();
