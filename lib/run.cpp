/*
 * Drives the built-in courses as a blocking sequence of motions. run picks the course, and courses
 * 2 to 4 share one lap routine shaped by a lap_course. Polling writes the globals while a motion
 * runs, so a leg sent with speed uses the value left by the last answered poll, whereas
 * fixed_speed legs do not depend on it.
 */
#include "lib/run.h"

#include <cstdio>

#include "lib/request.h"
#include "platform/platform.h"

int run_state = 0;
int speed = 0;
int dist = 0;

namespace {

constexpr unsigned poll_pause_us = 100'000;
constexpr unsigned marker_pause_us = 3'000'000;
constexpr int fixed_speed = 20;

// Courses 2, 3 and 4: a lead-in, then four laps; course 4 adds a tail.
struct lap_course {
    bool lines;
    int lead_in;
    int first_leg;
    int marker;
    bool tail;
};

// With lines false nothing is sent at all, not even level 0.
void line(const lap_course& c, int level) {
    if (c.lines) {
        request_set_line(level);
    }
}

// After the turn the legs are -20, 60, -10 and 10, a net 40 cm along the new heading.
void lap(const lap_course& c) {
    line(c, 20);
    straight_and_wait(speed, c.first_leg);
    line(c, 0);
    straight_and_wait(fixed_speed, 20);
    turn_and_wait(speed, 88);
    straight_and_wait(fixed_speed, -20);
    line(c, 20);
    straight_and_wait(speed, 60);
    line(c, 0);
    request_set_marker(c.marker);
    // The marker request has no completion poll here, so a fixed 3 s pause stands in for one.
    platform_sleep_us(marker_pause_us);
    straight_and_wait(speed, -10);
    straight_and_wait(fixed_speed, 10);
}

void run_laps(const lap_course& c) {
    line(c, 20);
    straight_and_wait(30, c.lead_in);
    for (int i = 0; i < 4; ++i) {
        lap(c);
    }
    if (c.tail) {
        straight_and_wait(speed, 30);
        turn_and_wait(speed, 88);
        straight_and_wait(speed, 75);
    }
}

}  // namespace

void straight_and_wait(int v, int d) {
    request_set_runmode(1, v, d);
    stop_detect();
}

void turn_and_wait(int v, int a) {
    request_set_runmode(2, v, a);
    stop_detect();
}

void stop_detect() {
    do {
        request_get_runmode(&run_state, &speed, &dist);
        // Also runs after the final poll, so the next request follows at least 100 ms later. A
        // cancelled worker leaves the loop here.
        platform_sleep_us(poll_pause_us);
    } while (run_state != 0);
}

void run(int course) {
    // Holds only until a poll is answered, which overwrites it.
    speed = 30;
    switch (course) {
        case 1:
            straight_and_wait(30, 100);
            request_set_marker(90);
            straight_and_wait(speed, -10);
            straight_and_wait(fixed_speed, 10);
            break;
        case 2:
            run_laps({.lines = true, .lead_in = 60, .first_leg = 40, .marker = 90, .tail = false});
            break;
        case 3:
            run_laps({.lines = false, .lead_in = 60, .first_leg = 40, .marker = 90, .tail = false});
            break;
        case 4:
            run_laps({.lines = true, .lead_in = 90, .first_leg = 90, .marker = 91, .tail = true});
            break;
        default:
            request_set_runmode(0, 0, 0);
            break;
    }
    std::puts("End");
}
