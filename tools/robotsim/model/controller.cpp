#include "model/controller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "protocol/replies.h"

namespace {

// What the firmware's run-mode reply carries in its second argument: the reset cause, a
// power-up here.
constexpr std::int16_t powered_up = 1;

// How far ahead a motion is followed for its end at a time: a few thousand segments.
constexpr double end_look_ahead_s = 10;

}  // namespace

std::string describe_pose(pose p) {
    char text[96];
    std::snprintf(text, sizeof text, "x %.1f cm, y %.1f cm, heading %.1f deg", p.x, p.y, p.heading);
    return text;
}

controller::controller(controller_config config, note_sink note)
    : config_(config), note_(std::move(note)), wheels_(config.speed_up) {}

std::optional<arduino_message> controller::receive(arduino_message request, double t,
                                                   double line_busy_until) {
    tick(t);
    std::optional<arduino_message> reply;
    switch (request.code) {
        case request_stop:
            halt(t, "stop");
            drive_to(t);
            wheels_.stop(t, [this](double at, model_wheels::place p) {
                path_.move({p.x, p.y, normal_heading(p.heading)}, at);
            });
            break;
        case request_straight:
            begin(motion_kind::straight, request.arg1, request.arg2, t, line_busy_until);
            break;
        case request_turn:
            begin(motion_kind::turn, request.arg1, request.arg2, t, line_busy_until);
            break;
        case request_marker:
            drive_to(t);
            path_.set_marker(request.arg1, where(), t);
            tool_down_[1] = request.arg1 > 0;
            wheels_.tools(tool_down_[0] || tool_down_[1], t);
            break;
        case request_line:
            drive_to(t);  // the stretch so far keeps the level it was driven with
            path_.move(where(), t);
            path_.set_line(request.arg1, t);
            tool_down_[0] = request.arg1 > 0;
            wheels_.tools(tool_down_[0] || tool_down_[1], t);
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
    if (kind_ && end_ && end_->beyond && t >= end_->t) {
        end_ = wheels_.end_time(t + end_look_ahead_s);
    }
    if (kind_ && end_ && !end_->beyond && t >= end_->t) {
        // The end is summed segment by segment, the steps' times step by step: a nanosecond
        // covers the rounding between the two.
        const double end = end_->t;
        drive_to(end + 1e-9);
        path_.move(where(), end);
        note_(end, std::string("end of ") + motion_name(*kind_) + " at " + describe_pose(where()));
        kind_.reset();
        end_.reset();
    }
    if (!drain_told_ && drained(t)) {
        drain_told_ = true;
        note_(t, "battery drained: both readings 0 from now on");
    }
}

std::optional<double> controller::next_deadline() const {
    std::optional<double> next;
    if (end_) {
        next = end_->t;
    }
    if (!drain_told_ && config_.battery.when == battery_rule::drain::at_time) {
        next = std::min(next.value_or(config_.battery.at), config_.battery.at);
    }
    return next;
}

void controller::finish(double t) {
    tick(t);
    const double horizon = t + run_on_horizon_s;
    if (kind_ && end_ && end_->beyond) {
        end_ = wheels_.end_time(horizon);
    }
    if (kind_ && end_ && !end_->beyond) {
        note_(t, std::string("the program has ended during a ") + motion_name(*kind_) +
                     ", which runs on to its end");
        tick(end_->t);
        return;
    }
    if (kind_ && end_) {
        note_(t, std::string("the program has ended during a ") + motion_name(*kind_) +
                     ", which runs on beyond what the run follows");
    }
    // The wheels come to rest on their ramp, or run on to the horizon; a motion that never ends
    // stays where it is.
    double at = t;
    drive_to(at);
    while (wheels_.turning() && at < horizon) {
        at = std::min(at + 0.01, horizon);
        drive_to(at);
    }
    path_.move(where(), std::min(at, std::max(t, wheels_.last_step_time())));
}

pose controller::pose_at(double t) const {
    drive_to(t);
    return where();
}

pose controller::where() const {
    const model_wheels::place p = wheels_.where();
    return {p.x, p.y, normal_heading(p.heading)};
}

// Each change of the wheels' directions is a corner of the path, at the last step before it.
void controller::drive_to(double t) const {
    wheels_.advance(t, [this](double at, model_wheels::place p) {
        path_.move({p.x, p.y, normal_heading(p.heading)}, at);
    });
}

void controller::begin(motion_kind kind, int speed, int amount, double t, double line_busy_until) {
    halt(t, motion_name(kind));
    drive_to(t);
    wheels_.begin(kind == motion_kind::turn, speed, amount, t, line_busy_until,
                  [this](double at, model_wheels::place p) {
                      path_.move({p.x, p.y, normal_heading(p.heading)}, at);
                  });
    kind_ = kind;
    end_ = wheels_.end_time(t + end_look_ahead_s);
    amount_ = amount;
    last_kind_ = kind;
    last_speed_ = speed;
    ++motions_;
}

void controller::halt(double t, const char* by) {
    if (!kind_) {
        return;
    }
    drive_to(t);
    const double done = wheels_.done(*kind_ == motion_kind::turn);
    char text[64];
    std::snprintf(text, sizeof text, " after %.1f of %d", done, amount_);
    note_(t, std::string(motion_name(*kind_)) + " cut short by " + by + text + " at " +
                 describe_pose(where()));
    kind_.reset();
    end_.reset();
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
    if (kind_) {
        mode = *kind_ == motion_kind::straight ? request_straight : request_turn;
    }
    const int speed = config_.report_speed.value_or(last_speed_);
    return protocol::run_mode_reply({mode, static_cast<std::int16_t>(speed), powered_up});
}

// The cm driven in the straight run under way or the last motion, as the firmware counts them:
// a turn on the spot drives the robot nowhere.
arduino_message controller::distance_reply(double t) const {
    if (last_kind_ != motion_kind::straight) {
        return protocol::distance_reply(0);
    }
    drive_to(t);
    return protocol::distance_reply(wheels_.left_cm());
}

battery_level controller::battery_at(double t) const {
    if (drained(t)) {
        return {0, 0};
    }
    return {config_.battery.first, config_.battery.second};
}

arduino_message controller::battery_reply(double t) const {
    const battery_level level = battery_at(t);
    return protocol::battery_reply(
        {static_cast<std::int16_t>(level.first), static_cast<std::int16_t>(level.second)});
}
