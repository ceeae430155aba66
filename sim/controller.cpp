#include "controller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "config.h"
#include "firmware_wiring.h"

namespace {

// What the firmware's run-mode reply carries in its second argument: the reset cause, a
// power-up here.
constexpr std::int16_t powered_up = 1;

// One step, or both wheels' steps of one instant, as the firmware's pins show them: the
// directions first, then the steps.
void show_steps(board_outputs& outputs, const board_wiring& wiring, double t, int left, int right) {
    const auto micros = static_cast<std::uint64_t>(std::llround(t * 1e6));
    if (left != 0) {
        outputs.take({micros, wiring.left_dir, left > 0 ? 1 : 0}, t);
    }
    if (right != 0) {
        outputs.take({micros, wiring.right_dir, right > 0 ? 1 : 0}, t);
    }
    if (left != 0) {
        outputs.take({micros, wiring.left_step, 1}, t);
    }
    if (right != 0) {
        outputs.take({micros, wiring.right_step, 1}, t);
    }
}

}  // namespace

std::string describe_pose(pose p) {
    char text[96];
    std::snprintf(text, sizeof text, "x %.1f cm, y %.1f cm, heading %.1f deg", p.x, p.y, p.heading);
    return text;
}

controller::controller(controller_config config, note_sink note)
    : config_(config),
      note_(std::move(note)),
      outputs_(firmware_wiring(), &path_),
      wheels_(config.speed_up) {
    // The board as the firmware leaves it at power-up: the drivers on for the wheels' steps to
    // count, the servo lines outputs.
    const board_wiring wiring = firmware_wiring();
    outputs_.take({0, wiring.enable, 0}, 0);
    outputs_.take({0, wiring.line_servo, 0}, 0);
    outputs_.take({0, wiring.marker_servo, 0}, 0);
}

std::optional<arduino_message> controller::receive(arduino_message request, double t) {
    tick(t);
    std::optional<arduino_message> reply;
    switch (request.code) {
        case code::stop:
            halt(t, "stop");
            drive_to(t);
            wheels_.stop(t, [this](double at, int l, int r) {
                show_steps(outputs_, firmware_wiring(), at, l, r);
            });
            break;
        case code::straight:
            begin(motion_kind::straight, request.arg1, request.arg2, t);
            break;
        case code::turn:
            begin(motion_kind::turn, request.arg1, request.arg2, t);
            break;
        case code::marker:
            drive_to(t);
            outputs_.marker_requested(request.arg1, t);
            set_servo(firmware_wiring().marker_compare, request.arg1, t);
            break;
        case code::line:
            drive_to(t);  // the stretch so far keeps the level it was driven with
            set_servo(firmware_wiring().line_compare, request.arg1, t);
            break;
        case code::run_mode:
            reply = run_mode_reply();
            break;
        case code::distance:
            reply = distance_reply(t);
            break;
        case code::battery:
            reply = battery_reply(t);
            break;
        default:  // the arc and unknown codes move nothing
            break;
    }
    tick(t);  // a motion of no length is over as soon as it began
    return reply;
}

void controller::set_servo(const std::string& compare, int level, double t) {
    const board_wiring wiring = firmware_wiring();
    const int held = std::clamp(level, 0, 100);
    const double width = wiring.servo_zero_us + wiring.servo_us_per_level * held;
    outputs_.take({static_cast<std::uint64_t>(std::llround(t * 1e6)), compare,
                   static_cast<int>(std::lround(width))},
                  t);
}

void controller::course_ended(double t) {
    course_end_ = t;
    tick(t);
}

void controller::tick(double t) {
    if (kind_ && end_ && t >= *end_) {
        // The end is summed segment by segment, the steps' times step by step: a nanosecond
        // covers the rounding between the two.
        drive_to(*end_ + 1e-9);
        outputs_.finish(*end_);
        note_(*end_, std::string("end of ") + motion_name(*kind_) + " at " +
                         describe_pose(outputs_.where()));
        kind_.reset();
        end_.reset();
    }
    if (!drain_told_ && drained(t)) {
        drain_told_ = true;
        note_(t, "battery drained: both readings 0 from now on");
    }
}

std::optional<double> controller::next_deadline() const {
    std::optional<double> next = end_;
    if (!drain_told_ && config_.battery.when == battery_rule::drain::at_time) {
        next = std::min(next.value_or(config_.battery.at), config_.battery.at);
    }
    return next;
}

void controller::finish(double t) {
    tick(t);
    if (kind_ && end_) {
        note_(t, std::string("the program has ended during a ") + motion_name(*kind_) +
                     ", which runs on to its end");
        tick(*end_);
        return;
    }
    // The wheels come to rest on their ramp; a motion that never ends stays where it is.
    double at = t;
    drive_to(at);
    for (int guard = 0; wheels_.turning() && guard < 100000; ++guard) {
        at += 0.01;
        drive_to(at);
    }
    outputs_.finish(at);
}

pose controller::pose_at(double t) const {
    drive_to(t);
    return outputs_.where();
}

void controller::drive_to(double t) const {
    wheels_.advance(
        t, [this](double at, int l, int r) { show_steps(outputs_, firmware_wiring(), at, l, r); });
    outputs_.flush_steps();
}

void controller::begin(motion_kind kind, int speed, int amount, double t) {
    halt(t, motion_name(kind));
    drive_to(t);
    wheels_.begin(kind == motion_kind::turn, speed, amount, t, [this](double at, int l, int r) {
        show_steps(outputs_, firmware_wiring(), at, l, r);
    });
    kind_ = kind;
    end_ = wheels_.end_time();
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
    const double per =
        *kind_ == motion_kind::straight ? config::steps_per_cm : config::steps_per_degree;
    // A positive turn runs the left wheel backwards.
    const double done = (*kind_ == motion_kind::turn ? -1 : 1) * wheels_.left_steps() / per;
    char text[64];
    std::snprintf(text, sizeof text, " after %.1f of %d", done, amount_);
    note_(t, std::string(motion_name(*kind_)) + " cut short by " + by + text + " at " +
                 describe_pose(outputs_.where()));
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
    std::int16_t mode = code::stop;
    if (kind_) {
        mode = *kind_ == motion_kind::straight ? code::straight : code::turn;
    }
    const int speed = config_.report_speed.value_or(last_speed_);
    return {mode, static_cast<std::int16_t>(speed), powered_up};
}

// The cm driven in the straight run under way or the last motion, as the firmware counts them:
// a turn on the spot drives the robot nowhere.
arduino_message controller::distance_reply(double t) const {
    if (last_kind_ != motion_kind::straight) {
        return {0, 0, 0};
    }
    drive_to(t);
    const std::int16_t cm = wheels_.left_cm();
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
