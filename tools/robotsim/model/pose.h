// Where a differential-drive robot stands on the floor, and where its wheels' steps take it.
//
// The floor seen from above: x to the right and y up, in cm, from the start point; the heading
// in degrees, 0 along +x, growing counter-clockwise. The robot starts at (0, 0) heading 0.
// (Apart from motion.h, so that the model's wheels, which use the firmware's planner and its
// names, can move the robot too.)
#pragma once

struct pose {
    double x = 0;
    double y = 0;
    double heading = 0;
};

// Where `left` and `right` steps of the wheels (negative back) take the robot from `from`, the
// heading left unbounded.
pose after_steps(pose from, int left, int right, double steps_per_cm, double steps_per_degree);

// The heading in [0, 360).
double normal_heading(double degrees);
