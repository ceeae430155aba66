#include "motion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

motion start_motion(motion_kind kind, int speed, int amount, double start, double speed_up) {
    const double duration = speed == 0 ? std::numeric_limits<double>::infinity()
                                       : std::abs(amount) / std::abs(double(speed)) / speed_up;
    return {kind, speed, amount, start, duration};
}

double motion::done_at(double t) const {
    if (std::isinf(duration)) {
        return 0;
    }
    if (duration <= 0 || t >= end()) {
        return amount;
    }
    return amount * std::clamp((t - start) / duration, 0.0, 1.0);
}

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
