// What wakes the main loop: each interrupt that leaves it work says so here (a byte received, a
// wheel gone on to its next segment or come to rest, the millisecond). The others, most of them
// a wheel's compare passing a turn of the counter on the way to a step still far off, leave it
// asleep: the chip goes back to sleep within a few instructions.
#pragma once

extern volatile bool main_loop_due;

inline __attribute__((always_inline)) void wake_main_loop() {
    main_loop_due = true;
}
