#include "motion.h"

#include <cmath>
#include <numbers>

const char* motion_name(motion_kind kind) {
    return kind == motion_kind::straight ? "straight" : "turn";
}

double normal_heading(double degrees) {
    const double h = std::fmod(degrees, 360.0);
    return h < 0 ? h + 360.0 : h;
}

pose pose_after(pose start, motion_kind kind, double amount) {
    if (kind == motion_kind::turn) {
        return {start.x, start.y, normal_heading(start.heading + amount)};
    }
    const double rad = start.heading * std::numbers::pi / 180.0;
    return {start.x + amount * std::cos(rad), start.y + amount * std::sin(rad), start.heading};
}
