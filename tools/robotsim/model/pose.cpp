#include "model/pose.h"

#include <cmath>
#include <numbers>

// Each wheel's steps move its side by 1/steps_per_cm; the centre moves by their mean, and the
// heading turns by half a turn step for each step the right wheel is ahead of the left.
pose after_steps(pose from, int left, int right, double steps_per_cm, double steps_per_degree) {
    const double advance = (left + right) / (2 * steps_per_cm);
    const double turn = (right - left) / (2 * steps_per_degree);
    const double middle = (from.heading + turn / 2) * std::numbers::pi / 180;
    return {from.x + advance * std::cos(middle), from.y + advance * std::sin(middle),
            from.heading + turn};
}

double normal_heading(double degrees) {
    const double h = std::fmod(degrees, 360.0);
    return h < 0 ? h + 360.0 : h;
}
