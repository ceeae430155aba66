// One motion of the controller: a straight run or a turn, timed from its request.
#pragma once

enum class motion_kind { straight, turn };

struct motion {
    motion_kind kind;
    int speed;        // cm/s or deg/s, as requested; only its size sets the time
    int amount;       // cm or deg, signed: a negative distance runs backwards
    double start;     // s
    double duration;  // s; infinite when the speed is 0

    double end() const { return start + duration; }
    bool running_at(double t) const { return t < end(); }
    // The part of the amount done by time t: it grows evenly from the start to the end.
    double done_at(double t) const;
};

// A motion requested at `start`, lasting |amount| / |speed| seconds, shortened by `speed_up`.
motion start_motion(motion_kind kind, int speed, int amount, double start, double speed_up);

const char* motion_name(motion_kind kind);
