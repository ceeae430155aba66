// The two kinds of motion of the controller, and where a differential-drive robot stands after
// one.
//
// The floor seen from above: x to the right and y up, in cm, from the start point; the heading
// in degrees, 0 along +x, growing counter-clockwise, kept in [0, 360). The robot starts at
// (0, 0) heading 0. A straight run moves along the heading (backwards for a negative distance);
// a turn spins on the spot, a positive angle counter-clockwise (to the left).
#pragma once

enum class motion_kind { straight, turn };

// A motion under way when the program ends runs on, as the controller knows nothing of the
// program; the run follows it for this long past the program's end and then stops drawing, so
// that a run of minutes does not hold the simulation up.
constexpr double run_on_horizon_s = 60;

const char* motion_name(motion_kind kind);

struct pose {
    double x = 0;
    double y = 0;
    double heading = 0;
};

pose pose_after(pose start, motion_kind kind, double amount);

double normal_heading(double degrees);
