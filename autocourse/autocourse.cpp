// Runs course 3 while the battery watch reads the controller's battery; when both readings are
// zero the course is cancelled and the robot brought to rest.
#include "autocourse/autocourse.h"

#include <cstdio>
#include <limits>
#include <stop_token>
#include <system_error>
#include <thread>

#include "autocourse/battery.h"
#include "lib/arduino.h"
#include "lib/guardian.h"
#include "lib/request.h"
#include "lib/run.h"
#include "lib/safe_stop.h"
#include "lib/standard_streams.h"
#include "lib/switch.h"
#include "platform/cancel.h"
#include "platform/platform.h"

namespace {

constexpr unsigned batt_period_us = 2'000'000;
constexpr unsigned batt_settle_us = 10'000;

// Every exchange holds the link lock, so a stop request lets the worker unwind at its next sleep,
// never with a frame half written or a query's reply still to come.
void course_worker(std::stop_token stop, int course) {
    const cancel_scope scope(std::move(stop));
    try {
        run(course);
    } catch (const cancelled&) {
    }
}

void come_to_rest() {
    request_set_runmode(0, 0, 0);
    request_set_line(0);
    request_set_marker(0);
}

// Returns only once the battery watch has ended and the course worker is gone.
void run_course(int course) {
    std::jthread worker(course_worker, course);
    std::jthread watch(check_batt);
    watch.join();
    worker.request_stop();
    worker.join();
}

}  // namespace

void check_batt() {
    // Not a number until the first query is answered: a failed first query then prints "nan,nan"
    // instead of a reading that was never made, and cannot end the course as two zeros would.
    double first = std::numeric_limits<double>::quiet_NaN();
    double second = std::numeric_limits<double>::quiet_NaN();
    do {
        platform_sleep_us(batt_period_us);
        battery_get(&first, &second);
        std::printf("%lf,%lf\n", first, second);
        platform_sleep_us(batt_settle_us);
    } while (first != 0.0 || second != 0.0);
}

int main() {
    standard_streams_open();
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const int course = 3;
    if (switch_open(switch_use::unread) != 0) {
        return -1;
    }
    if (arduino_open() != 0) {
        return -1;
    }
    std::printf("recv:%d\n", course);
    if (guardian_start(true) != 0) {
        arduino_close();
        return -1;
    }
    // Ended by a signal, the program would leave the controller driving its last motion. Its
    // standard error carries nothing while it drives: its reader going ends nothing.
    if (safe_stop_arm(true, nullptr, false) != 0) {
        arduino_close();
        return -1;
    }
    try {
        run_course(course);
    } catch (const std::system_error& e) {
        // A worker that did start has been stopped and joined on the way out of run_course.
        std::fprintf(stderr, "failed to start a thread: %s\n", e.what());
        come_to_rest();
        arduino_close();
        return -1;
    }
    come_to_rest();
    arduino_close();
    return 0;
}
