// A millisecond clock on Timer0, whose compare match also starts the battery conversions; its
// interrupt wakes the main loop every millisecond.
#pragma once

#include <stdint.h>

void clock_init();
uint32_t clock_ms();
