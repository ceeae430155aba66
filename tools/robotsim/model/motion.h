// The two kinds of motion of the controller, on the floor of pose.h.
//
// The heading the robot reports is kept in [0, 360). A straight run moves along the heading
// (backwards for a negative distance); a turn spins on the spot, a positive angle
// counter-clockwise (to the left).
#pragma once

#include "model/pose.h"

enum class motion_kind { straight, turn };

// A motion under way when the program ends runs on, as the controller knows nothing of the
// program; the run follows it for this long past the program's end and then stops drawing, so
// that a run of minutes does not hold the simulation up.
constexpr double run_on_horizon_s = 60;

const char* motion_name(motion_kind kind);
