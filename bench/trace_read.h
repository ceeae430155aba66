// The frames of a robotsim trace (--trace FILE), and the timings the benchmark takes from them.
#pragma once

#include <string>
#include <vector>

#include "lib/arduino.h"

struct traced_frame {
    double t_s;
    bool from_program;
    arduino_message message;
};

// Whole frames that crossed the wire; notes, stray bytes, broken frames and replies that were
// never sent are left out. Empty when the file cannot be read.
std::vector<traced_frame> read_trace(const std::string& file);

// The time from each run-mode query to the next one inside the same completion wait: from a
// query whose reply reported a motion under way to the query that follows it, with no request
// of the program in between. In ms.
std::vector<double> poll_periods_ms(const std::vector<traced_frame>& frames);

// The time from each battery query to the next, in ms: while the course still polls between them,
// and once the battery watch has the link to itself.
struct battery_cycles {
    std::vector<double> with_course;
    std::vector<double> watch_alone;
};
battery_cycles battery_cycles_ms(const std::vector<traced_frame>& frames);
