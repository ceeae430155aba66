// A limit on the address space that leaves no room for a thread's stack, to see a program whose
// threads cannot start. Only in a process of its own (a threadsafe death test): one that ran
// threads before keeps their stacks for reuse.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// Why the test cannot run here, or nothing when it can.
inline const char* no_room_for_threads_skipped() {
    if (sanitized) {
        return "a sanitizer's shadow memory does not fit under a limit on the address space";
    }
    if (std::getenv("ROBOT_TEST_EMULATOR") != nullptr) {
        return "a limit on the address space would hold the emulator too";
    }
    return nullptr;
}

// Leaves the address space little more than what the process holds already.
inline void leave_no_room_for_a_thread() {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    const rlimit no_room{limit, limit};
    setrlimit(RLIMIT_AS, &no_room);
}
