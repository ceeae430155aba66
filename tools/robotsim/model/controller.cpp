#include "controller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

std::int16_t word(double value) {
    const double limit = std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(std::clamp(std::round(value), -limit - 1, limit));
}

}  // namespace

std::string describe_pose(pose p) {
    char text[96];
    std::snprintf(text, sizeof text, "x %.1f cm, y %.1f cm, heading %.1f deg", p.x, p.y, p.heading);
    return text;
}

controller::controller(controller_config config, note_sink note)
    : config_(config), note_(std::move(note)) {}

std::optional<arduino_message> controller::receive(arduino_message request, double t) {
    tick(t);
    std::optional<arduino_message> reply;
    switch (request.code) {
        case request_stop:
            halt(t, "stop");
            break;
        case request_straight:
            begin(motion_kind::straight, request.arg1, request.arg2, t);
            break;
        case request_turn:
            begin(motion_kind::turn, request.arg1, request.arg2, t);
            break;
        case request_marker:
            path_.set_marker(request.arg1, pose_at(t), t);
            break;
        case request_line:
            drive_to(t);  // the stretch so far keeps the level it was driven with
            path_.set_line(request.arg1, t);
            break;
        case request_runmode_query:
            reply = run_mode_reply();
            break;
        case request_dist_query:
            reply = distance_reply(t);
            break;
        case request_batt_query:
            reply = battery_reply(t);
            break;
        default:  // the arc and unknown codes move nothing
            break;
    }
    tick(t);  // a motion of no length is over as soon as it began
    return reply;
}

void controller::course_ended(double t) {
    course_end_ = t;
    tick(t);
}

void controller::tick(double t) {
    if (motion_ && !motion_->running_at(t)) {
        const double end = motion_->end();
        path_.move(pose_after(motion_start_, motion_->kind, motion_->amount), end);
        note_(end, std::string("end of ") + motion_name(motion_->kind) + " at " +
                       describe_pose(path_.where()));
        motion_.reset();
    }
    if (!drain_told_ && drained(t)) {
        drain_told_ = true;
        note_(t, "battery drained: both readings 0 from now on");
    }
}

std::optional<double> controller::next_deadline() const {
    std::optional<double> next;
    if (motion_ && std::isfinite(motion_->end())) {
        next = motion_->end();
    }
    if (!drain_told_ && config_.battery.when == battery_rule::drain::at_time) {
        next = std::min(next.value_or(config_.battery.at), config_.battery.at);
    }
    return next;
}

void controller::finish(double t) {
    tick(t);
    if (motion_ && std::isfinite(motion_->end())) {
        note_(t, std::string("the program has ended during a ") + motion_name(motion_->kind) +
                     ", which runs on to its end");
        tick(motion_->end());
    } else {
        drive_to(t);
    }
}

pose controller::pose_at(double t) const {
    if (!motion_) {
        return path_.where();
    }
    return pose_after(motion_start_, motion_->kind, motion_->done_at(t));
}

void controller::begin(motion_kind kind, int speed, int amount, double t) {
    halt(t, motion_name(kind));
    motion_ = start_motion(kind, speed, amount, t, config_.speed_up);
    motion_start_ = path_.where();
    path_.move(motion_start_, t);
    last_kind_ = kind;
    last_speed_ = speed;
    ++motions_;
}

void controller::halt(double t, const char* by) {
    if (!motion_) {
        return;
    }
    drive_to(t);
    char text[64];
    std::snprintf(text, sizeof text, " after %.1f of %d", motion_->done_at(t), motion_->amount);
    note_(t, std::string(motion_name(motion_->kind)) + " cut short by " + by + text + " at " +
                 describe_pose(path_.where()));
    motion_.reset();
}

void controller::drive_to(double t) {
    if (motion_) {
        path_.move(pose_at(t), t);
    }
}

bool controller::drained(double t) const {
    switch (config_.battery.when) {
        case battery_rule::drain::at_course_end:
            return course_end_.has_value();
        case battery_rule::drain::at_time:
            return t >= config_.battery.at;
        case battery_rule::drain::never:
            break;
    }
    return false;
}

arduino_message controller::run_mode_reply() const {
    std::int16_t mode = request_stop;
    if (motion_) {
        mode = motion_->kind == motion_kind::straight ? request_straight : request_turn;
    }
    const int speed = config_.report_speed.value_or(last_speed_);
    return {mode, static_cast<std::int16_t>(speed), 0};
}

// The cm driven in the straight run under way or the last motion, as the firmware counts them:
// a turn on the spot drives the robot nowhere.
arduino_message controller::distance_reply(double t) const {
    if (last_kind_ != motion_kind::straight) {
        return {0, 0, 0};
    }
    const pose now = pose_at(t);
    const std::int16_t cm = word(std::hypot(now.x - motion_start_.x, now.y - motion_start_.y));
    return {cm, cm, 0};
}

battery_level controller::battery_at(double t) const {
    if (drained(t)) {
        return {0, 0};
    }
    return {config_.battery.first, config_.battery.second};
}

arduino_message controller::battery_reply(double t) const {
    const battery_level level = battery_at(t);
    const auto first = static_cast<std::int16_t>(level.first);
    return {first, first, static_cast<std::int16_t>(level.second)};
}
