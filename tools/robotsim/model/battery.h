// The controller's two battery readings, as the built-in model and the emulated board both give
// them.
#pragma once

// The two battery readings, in hundredths, and when they drop to 0,0.
struct battery_rule {
    enum class drain { at_course_end, at_time, never };
    int first = 840;
    int second = 840;
    drain when = drain::at_course_end;
    double at = 0;  // s after the start, for drain::at_time
};

// Both readings, in hundredths.
struct battery_level {
    int first;
    int second;
};
