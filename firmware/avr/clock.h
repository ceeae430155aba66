// A millisecond clock on Timer0, whose interrupt also starts the battery conversions and wakes
// the main loop every 16 milliseconds (or every one, when asked).
#pragma once

#include <stdint.h>

void clock_init();
uint32_t clock_ms();
// Wakes the main loop every millisecond instead, for something due to the millisecond.
extern volatile bool clock_wakes_each_ms;
inline void clock_wake_each_ms(bool each) {
    clock_wakes_each_ms = each;
}
