#include "motion.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
