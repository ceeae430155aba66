// One motion of the controller: a straight run or a turn, timed from its request, and where a
// differential-drive robot stands after it.
//
// The floor seen from above: x to the right and y up, in cm, from the start point; the heading
// in degrees, 0 along +x, growing counter-clockwise, kept in [0, 360). The robot starts at
// (0, 0) heading 0. A straight run moves along the heading (backwards for a negative distance);
// a turn spins on the spot, a positive angle counter-clockwise (to the left).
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

struct pose {
    double x = 0;
    double y = 0;
    double heading = 0;
};

pose pose_after(pose start, motion_kind kind, double amount);

double normal_heading(double degrees);
