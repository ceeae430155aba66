#include "platform/real_sleep.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/cancel.h"

void real_sleep_us(unsigned int us) {
    const auto duration = std::chrono::microseconds(us);
    std::stop_token token = cancel_token();
    if (!token.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return;
    }
    // Measured against the steady clock from the call, so a wake-up by a spurious notification
    // does not shorten or lengthen the sleep. One pair per thread, made at its first such sleep:
    // condition_variable_any allocates its inner mutex when constructed, and sleeps must not.
    thread_local std::mutex m;
    thread_local std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token, duration, [] { return false; });
    cancel_point();
}
