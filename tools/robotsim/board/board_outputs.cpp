#include "board/board_outputs.h"

#include <algorithm>
#include <cmath>

#include "model/pose.h"

namespace {

constexpr int highest_level = 100;

}  // namespace

board_outputs::board_outputs(board_wiring wiring, robot_path* path)
    : wiring_(std::move(wiring)), path_(path) {}

pose board_outputs::where() const {
    return {at_.x, at_.y, normal_heading(at_.heading)};
}

void board_outputs::take(const pin_event& event, double t) {
    const std::uint64_t micros = event.cycle / wiring_.cycles_per_us;
    if (micros != due_.micros) {
        flush_steps();
    }
    const bool high = event.level != 0;
    if (event.pin == wiring_.left_dir) {
        left_forward_ = high;
    } else if (event.pin == wiring_.right_dir) {
        right_forward_ = high;
    } else if (event.pin == wiring_.enable) {
        enabled_ = !high;
    } else if (event.pin == wiring_.left_step && high) {
        step(wheel::left, left_forward_, micros, t);
    } else if (event.pin == wiring_.right_step && high) {
        step(wheel::right, right_forward_, micros, t);
    } else if (event.pin == wiring_.line_compare) {
        // The timer's width reaches the servo only through a pin made an output, which the
        // emulator reports as soon as it is one.
        if (line_pin_output_) {
            line_from_compare_ = true;
            servo_width(true, event.level, t);
        }
    } else if (event.pin == wiring_.marker_compare) {
        if (marker_pin_output_) {
            marker_from_compare_ = true;
            servo_width(false, event.level, t);
        }
    } else if (event.pin == wiring_.line_servo) {
        line_pin_output_ = true;
        if (!line_from_compare_) {
            servo_edge(true, event.level, micros, t);
        }
    } else if (event.pin == wiring_.marker_servo) {
        marker_pin_output_ = true;
        if (!marker_from_compare_) {
            servo_edge(false, event.level, micros, t);
        }
    }
}

// Steps of the same instant (both wheels' pins set by one write) move the robot together: a
// straight run stays straight and a turn stays on the spot.
void board_outputs::step(wheel which, bool forward, std::uint64_t micros, double t) {
    if (!enabled_) {
        ++ignored_;
        return;
    }
    if (micros != due_.micros) {
        flush_steps();
    }
    // A new pattern of the two wheels' directions begins a new stretch.
    const int both = (left_forward_ ? 1 : 0) + (right_forward_ ? 2 : 0);
    if (both != pattern_) {
        flush_steps();
        settle(last_step_t_);
        pattern_ = both;
    }
    wheel_steps& counts = which == wheel::left ? left_ : right_;
    ++(forward ? counts.forward : counts.back);
    (which == wheel::left ? due_.left : due_.right) += forward ? 1 : -1;
    due_.micros = micros;
    due_.t = t;
}

void board_outputs::flush_steps() {
    if (due_.left == 0 && due_.right == 0) {
        return;
    }
    at_ = after_steps(at_, due_.left, due_.right, wiring_.steps_per_cm, wiring_.steps_per_degree);
    last_step_t_ = due_.t;
    moved_since_point_ = true;
    due_.left = due_.right = 0;
}

// The path gets the pose reached by the last step, at the time of that step.
void board_outputs::settle(double t) {
    flush_steps();
    if (moved_since_point_) {
        path_->move(where(), t);
        moved_since_point_ = false;
    }
}

// A level is the width of a pulse: from its rising to its falling edge.
void board_outputs::servo_edge(bool line_tool, int level, std::uint64_t micros, double t) {
    std::optional<std::uint64_t>& rise = line_tool ? line_rise_ : marker_rise_;
    if (level != 0) {
        rise = micros;
        return;
    }
    if (!rise || micros <= *rise) {
        return;
    }
    servo_width(line_tool, static_cast<double>(micros - *rise), t);
}

void board_outputs::servo_width(bool line_tool, double width, double t) {
    const int servo_level = std::clamp(
        static_cast<int>(std::lround((width - wiring_.servo_zero_us) / wiring_.servo_us_per_level)),
        0, highest_level);
    int& current = line_tool ? line_level_ : marker_level_;
    if (servo_level == current) {
        return;
    }
    current = servo_level;
    settle(last_step_t_);
    if (line_tool) {
        path_->set_line(servo_level, t);
    } else {
        path_->set_marker(servo_level, where(), t);
    }
}

void board_outputs::marker_requested(int level, double t) {
    if (level > 0 && std::min(level, highest_level) == marker_level_) {
        settle(last_step_t_);
        path_->set_marker(marker_level_, where(), t);
    }
}

void board_outputs::finish(double t) {
    flush_steps();
    settle(std::min(last_step_t_, t));
}
