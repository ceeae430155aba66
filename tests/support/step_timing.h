// The wheels' step pulses as the emulated board reports them, read for their timing: which
// steps of a motion run at its cruise rate, and how far their intervals stray from the ideal.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board_process.h"
#include "firmware/config.h"

// Board times (us, to the cycle) of the rising edges of `pin` from `from_us` on.
inline std::vector<double> rising_edges_of(const std::vector<pin_event>& events,
                                           const std::string& pin, double from_us = 0) {
    std::vector<double> at;
    for (const pin_event& e : events) {
        const double us = double(e.cycle) / (config::cpu_hz / 1e6);
        if (e.pin == pin && e.level == 1 && us >= from_us) {
            at.push_back(us);
        }
    }
    return at;
}

// The steps a wheel takes to ramp between the start rate and `rate` (steps/s) at the configured
// acceleration, and a segment more.
inline long ramp_steps(double rate) {
    const double start = config::start_step_rate;
    const double steps = (rate * rate - start * start) / (2.0 * config::acceleration);
    return std::max(0L, long(std::ceil(steps))) + long(rate / config::segment_hz) + 2;
}

struct interval_spread {
    long intervals = 0;
    double ideal_us = 0;
    double worst_us = 0;  // the largest distance of an interval from the ideal
    // The goal: every interval within 2 % or 5 us of the ideal, whichever is larger.
    double allowed_us() const { return std::max(0.02 * ideal_us, 5.0); }
    bool within_goal() const { return intervals > 0 && worst_us <= allowed_us(); }
};

// The intervals between the steps of one motion at `rate` steps/s with the ramps at both ends
// left out; `steps` are the motion's rising edges in order.
inline interval_spread cruise_spread(const std::vector<double>& steps, double rate) {
    interval_spread s;
    s.ideal_us = 1e6 / rate;
    const long ramp = ramp_steps(rate);
    for (long i = ramp + 1; i + ramp < long(steps.size()); ++i) {
        s.worst_us = std::max(s.worst_us, std::abs(steps[i] - steps[i - 1] - s.ideal_us));
        ++s.intervals;
    }
    return s;
}
