// The line tool and the marker as hobby servos on Timer1's two compare outputs: hardware PWM,
// a pulse every 20 ms whose width gives the level, with no interrupt and no jitter.
#pragma once

void servo_init();
