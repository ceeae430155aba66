// What a thread of the program waits in, as /proc/PID/task/TID/syscall shows it: the clock of
// virtual time needs to know a wait that ends by itself after real time (a sleep, a poll with a
// timeout) from one that only another thread, a byte or the clock ends, and to name either.
#pragma once

#include <sys/types.h>

#include <string>

struct thread_wait {
    // Ends by itself once some real time has passed: no run of virtual time can keep it.
    bool timed = false;
    // The wait is a sanitizer runtime's own (ThreadSanitizer's background thread sleeps 100 ms
    // over and over): none of the program's.
    bool sanitizer = false;
    std::string what;  // "nanosleep", "read of a pipe", "a futex with a timeout", "running"
};

thread_wait wait_of(pid_t pid, pid_t tid);

// The thread's name (comm), for messages.
std::string thread_name(pid_t pid, pid_t tid);
