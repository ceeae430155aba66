// A test's own program on the simulated platform: it starts a long straight run, sleeps once and
// ends while the run is under way, and on its way out it sleeps half a second more, as a
// sanitizer's runtime does at exit: for real where the clock cannot see it (`outside`), or
// through the platform's own sleep on a thread that the exit waits for (`platform`).
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/arduino.h"
#include "lib/request.h"
#include "platform/platform.h"

namespace {

constexpr unsigned way_out_sleep_us = 500'000;
bool through_platform = false;

void sleep_on_the_way_out() {
    if (through_platform) {
        // A thread of its own: its sleep is the first of that thread, not one on the exiting
        // thread's connection, which has gone already.
        std::thread([] { platform_sleep_us(way_out_sleep_us); }).join();
    } else {
        const timespec t{0, way_out_sleep_us * 1000L};
        nanosleep(&t, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    through_platform = std::strcmp(argv[1], "platform") == 0;
    // Registered before anything of the platform runs, as a sanitizer registers its work at
    // exit when the program starts: it runs after whatever the platform does at exit.
    std::atexit(sleep_on_the_way_out);
    if (arduino_open() != 0) {
        return 2;
    }
    request_set_runmode(1, 30, 100);
    platform_sleep_us(100'000);
    return 0;
}
