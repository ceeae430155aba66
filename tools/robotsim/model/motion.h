// The two kinds of motion of the controller, on the floor of pose.h.
//
// The heading the robot reports is kept in [0, 360). A straight run moves along the heading
// (backwards for a negative distance); a turn spins on the spot, a positive angle
// counter-clockwise (to the left).
#pragma once

#include "pose.h"

enum class motion_kind { straight, turn };

const char* motion_name(motion_kind kind);
