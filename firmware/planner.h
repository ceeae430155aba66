// The motion planner: one motion at a time, a straight run or a turn, turned into each wheel's
// runs of steps (segments) ahead of the step interrupt, which only times them. Each wheel counts
// its steps from where it stood when the motion was asked for and stops exactly on its target.
//
// The ramp is planned step by step in rate squared, the quantity that changes by a fixed amount
// per step under a constant acceleration: a wheel starts at once at the start rate, changes its
// rate squared by at most 2 * acceleration per step, never runs faster than the top rate, and
// makes its last step at the start rate or below. A segment is a run of such steps timed alike,
// at the rate of its middle step; the rate is set anew about segment_hz times a second.
//
// A new motion or a stop replaces the one under way at once: the wheels ramp from the rate they
// have to what the new one asks; a target behind a wheel, or too near to stop on, is reached by
// coming to rest first and driving back.
#pragma once

#include <stdint.h>

#include "firmware/config.h"

enum class motion_kind : uint8_t { straight, turn };

// A rate squared, in (1/16 step/s)^2: (16 * steps per second)^2.
using rate_squared = uint32_t;

// Steps of one wheel at one rate.
struct step_segment {
    uint16_t steps;     // at least 1
    uint32_t interval;  // step timer counts from one step to the next, in 1/16 count
    bool forward;
    rate_squared first;  // the planned rates of its first and its last step
    rate_squared last;
};

struct wheel_target {
    int32_t steps;        // signed: positive drives this wheel forward
    rate_squared cruise;  // 0: stand still and never arrive
};

// What a motion request asks of the two wheels, worked out before it replaces the motion under
// way.
struct motion_plan {
    motion_kind kind;
    int16_t speed;  // as asked, for the run-mode reply
    wheel_target left;
    wheel_target right;
};

// Steps of one wheel for a straight run of `cm` or a turn of `degrees` (rounded to the step).
uint32_t steps_for_cm(int16_t cm);
uint32_t steps_for_degrees(int16_t degrees);
// A speed in cm/s or deg/s as a wheel's rate squared, held to the top rate.
rate_squared rate_for_cm_per_s(int16_t speed);
rate_squared rate_for_degrees_per_s(int16_t speed);
// Rounded to the cm, a half up.
int16_t cm_for_steps(int32_t steps);

motion_plan plan_motion(motion_kind kind, int16_t speed, int16_t amount);

// The ramp's figures in the planner's units.
namespace ramp {
extern const rate_squared start;
extern const rate_squared top;
extern const rate_squared per_step;  // the most a rate squared changes from one step to the next
}  // namespace ramp

// One wheel's steps planned ahead.
class wheel_profile {
  public:
    // Where the planning stands: a segment planned and then dropped is undone by resuming the
    // state from before it.
    struct state {
        int32_t position;
        rate_squared rate;
        bool forward;
    };
    state where() const { return {position_, rate_, forward_}; }
    void resume(const state& s) {
        position_ = s.position;
        rate_ = s.rate;
        forward_ = s.forward;
    }

    // A new target, `steps` from where the wheel stands now; `ahead` of its steps are planned
    // already and count towards it.
    void aim(const wheel_target& target, int32_t ahead);
    // The steps counted from a new origin `made` steps on: the planning stands where it stood.
    void shift(int32_t made) {
        position_ -= made;
        target_ -= made;
    }
    void halt();
    // The wheel's next segment; false while it is at rest with nothing to do.
    bool next(step_segment* out);
    bool at_rest() const { return rate_ == 0 && (hold_ || position_ == target_); }
    int32_t planned() const { return position_; }
    rate_squared rate() const { return rate_; }

  private:
    uint16_t plan_toward(rate_squared* first, rate_squared* last);
    uint16_t plan_to_rest(rate_squared* first, rate_squared* last);
    rate_squared rate_after(uint32_t j, uint32_t to_go) const;

    int32_t position_ = 0;  // steps planned since the motion began
    int32_t target_ = 0;
    rate_squared cruise_ = 0;
    rate_squared rate_ = 0;  // of the last step planned; 0 at rest
    bool hold_ = true;       // no target: come to rest and stay
    bool forward_ = true;
    // The last segment's rate and its interval, kept for the next segment at the same rate.
    rate_squared timed_rate_ = 0;
    uint32_t timed_interval_ = 0;
};

class planner {
  public:
    // `ahead_left` and `ahead_right`: the steps each wheel has planned and not yet made, which
    // become the first steps of the new motion.
    void begin(const motion_plan& plan, int32_t ahead_left = 0, int32_t ahead_right = 0);
    // A motion asked for, in force at once as far as the replies go, its plan worked out later by
    // plan_asked() (the arithmetic takes the chip about 270 us, the request a few): the wheels'
    // counts start where they stand when it is asked, so it begins from the steps each wheel has
    // planned and not made then. A later request replaces it, planned or not.
    void ask(motion_kind kind, int16_t speed, int16_t amount);
    // Plans the motion asked for, if one waits; false when none does.
    bool plan_asked();
    void stop();
    // The motion ends once every step it planned is made: `steps_made` says whether they are.
    void update(bool steps_made);

    wheel_profile& left() { return left_; }
    wheel_profile& right() { return right_; }
    const wheel_profile& left() const { return left_; }
    const wheel_profile& right() const { return right_; }

    // A motion asked for and not ended yet (a stop ends it at once; speed 0 never ends).
    bool running() const { return running_; }
    motion_kind kind() const { return kind_; }
    // The speed of the motion under way, or of the last one.
    int16_t speed() const { return speed_; }
    // Both wheels at rest with nothing more to plan.
    bool at_rest() const { return left_.at_rest() && right_.at_rest(); }

  private:
    wheel_profile left_;
    wheel_profile right_;
    bool running_ = false;
    bool endless_ = false;
    bool asked_ = false;  // a motion asked for and not planned yet
    int16_t amount_ = 0;  // its distance or angle
    motion_kind kind_ = motion_kind::straight;
    int16_t speed_ = 0;
};

// Whether the drivers are enabled: off from power-up until the first motion request, then on
// while a motion is asked, a wheel turns or a tool is down, and for `hold_ms` after the last of
// these (config::hold_forever: always).
class driver_hold {
  public:
    explicit driver_hold(uint32_t hold_ms);
    // At `now_ms` (a millisecond clock that wraps), with the motion, the wheels and the tools as
    // they are.
    bool enabled(uint32_t now_ms, bool motion_running, bool wheels_turning, bool tool_down) {
        used_ = used_ || motion_running || wheels_turning;
        if (!used_) {
            return false;
        }
        if (motion_running || wheels_turning || tool_down) {
            enabled_ = true;
            since_ms_ = now_ms;
        } else if (hold_ms_ != config::hold_forever) {
            enabled_ = uint32_t(now_ms - since_ms_) < hold_ms_;
        }
        return enabled_;
    }
    // The drivers on, and released within `ms` from `now_ms` unless something asks for them.
    bool releasing_within(uint32_t now_ms, uint32_t ms) const {
        return enabled_ && hold_ms_ != config::hold_forever &&
               uint32_t(now_ms - since_ms_) + ms >= hold_ms_;
    }

  private:
    uint32_t hold_ms_;
    bool used_ = false;
    bool enabled_ = false;
    uint32_t since_ms_ = 0;  // at rest since: no motion, the wheels still and the tools up
};
