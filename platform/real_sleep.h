// A sleep on the system's own clock, for the backends whose sleeps are real.
#pragma once

// Sleeps `us` microseconds; on a thread that runs under a cancel_scope it wakes at once when the
// thread is asked to stop, and then throws cancelled.
void real_sleep_us(unsigned int us);
