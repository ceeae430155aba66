// A millisecond clock on Timer0, whose interrupt also starts the battery conversions and wakes
// the main loop every 16 milliseconds.
#pragma once

#include <stdint.h>

void clock_init();
uint32_t clock_ms();
