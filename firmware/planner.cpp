#include "firmware/planner.h"

#include "firmware/config.h"

namespace {

constexpr uint32_t rate_scale = 16;  // rates in 1/16 step/s

constexpr uint64_t squared(uint64_t v) {
    return v * v;
}

constexpr rate_squared start_rate = rate_squared(squared(config::start_step_rate * rate_scale));
constexpr rate_squared top_rate = rate_squared(squared(config::top_step_rate * rate_scale));
constexpr rate_squared change_per_step =
    rate_squared(2 * uint64_t(config::acceleration) * rate_scale * rate_scale);
static_assert(squared(config::top_step_rate * rate_scale) < (uint64_t(1) << 32),
              "the top rate squared fits 32 bits");
static_assert(config::start_step_rate < config::top_step_rate, "the start rate under the top");
static_assert(config::start_step_rate < config::segment_hz * 2,
              "near rest a segment is one step, so that the last step has a rate of its own");
// Beyond this many steps to go a wheel need not think of braking yet.
constexpr uint32_t far_steps = top_rate / change_per_step + 2;
// The most steps a segment has: at the top rate, 1/segment_hz s of them.
constexpr uint32_t longest_segment = config::top_step_rate / config::segment_hz;
// The ramp works in 32 bits (64-bit arithmetic costs the AVR several times as much): no rate a
// wheel has plus the change over a segment, and no braking bound within far_steps, reaches 2^32.
static_assert(uint64_t(top_rate) + uint64_t(change_per_step) * longest_segment <
                  (uint64_t(1) << 32),
              "a rate and a segment's change fit 32 bits");
static_assert(uint64_t(start_rate) + uint64_t(change_per_step) * far_steps < (uint64_t(1) << 32),
              "the braking bound fits 32 bits");

uint32_t magnitude(int16_t value) {
    return value < 0 ? uint32_t(-int32_t(value)) : uint32_t(value);
}

uint32_t scaled_steps(int16_t amount, uint64_t num, uint64_t den) {
    return uint32_t((magnitude(amount) * num * 2 + den) / (2 * den));
}

rate_squared scaled_rate(int16_t speed, uint64_t num, uint64_t den) {
    if (speed == 0) {
        return 0;
    }
    const uint64_t rate = (magnitude(speed) * rate_scale * num * 2 + den) / (2 * den);
    if (rate >= config::top_step_rate * rate_scale) {
        return top_rate;
    }
    return rate == 0 ? 1 : rate_squared(rate * rate);
}

rate_squared lesser(rate_squared a, rate_squared b) {
    return a < b ? a : b;
}

rate_squared greater(rate_squared a, rate_squared b) {
    return a > b ? a : b;
}

// Not inlined: in the planner's registers its loop would spill to the stack.
__attribute__((noinline)) uint32_t square_root(uint32_t v) {
    uint32_t root = 0;
    for (uint32_t bit = uint32_t(1) << 30; bit != 0; bit >>= 2) {
        if (v >= root + bit) {
            v -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
    }
    return root;
}

// About 1/segment_hz s of steps at this rate, and at least one: the whole of
// sqrt(rate) / (rate_scale * segment_hz), found by comparing the rate with the squares of the
// steps' bounds rather than by a root (the rate never exceeds the top rate).
uint16_t segment_steps(rate_squared rate) {
    constexpr uint32_t per_step = rate_scale * config::segment_hz;
    static_assert(squared(uint64_t(longest_segment) * per_step) < (uint64_t(1) << 32),
                  "the bounds' squares fit 32 bits");
    // (k + 1)^2 - k^2 = 2k + 1: each bound's square from the last with additions only.
    constexpr uint32_t unit = per_step * per_step;
    uint32_t bound = 4 * unit;   // (2 * per_step)^2
    uint32_t growth = 5 * unit;  // to (3 * per_step)^2
    uint16_t steps = 1;
    while (steps < longest_segment && rate >= bound) {
        ++steps;
        bound += growth;
        growth += 2 * unit;
    }
    return steps;
}

// The step timer's counts from one step to the next at this rate, in 1/16 count.
uint32_t interval_of(rate_squared rate) {
    constexpr uint32_t scaled_hz = config::step_timer_hz * rate_scale * 16;
    static_assert(uint64_t(config::step_timer_hz) * rate_scale * 16 < (uint64_t(1) << 32),
                  "the timer's rate fits 32 bits");
    return scaled_hz / square_root(rate);
}

}  // namespace

namespace ramp {
const rate_squared start = start_rate;
const rate_squared top = top_rate;
const rate_squared per_step = change_per_step;
}  // namespace ramp

uint32_t steps_for_cm(int16_t cm) {
    return scaled_steps(cm, config::steps_per_cm_num, config::steps_per_cm_den);
}

uint32_t steps_for_degrees(int16_t degrees) {
    return scaled_steps(degrees, config::steps_per_degree_num, config::steps_per_degree_den);
}

rate_squared rate_for_cm_per_s(int16_t speed) {
    return scaled_rate(speed, config::steps_per_cm_num, config::steps_per_cm_den);
}

rate_squared rate_for_degrees_per_s(int16_t speed) {
    return scaled_rate(speed, config::steps_per_degree_num, config::steps_per_degree_den);
}

int16_t cm_for_steps(int32_t steps) {
    const uint64_t size = uint64_t(steps < 0 ? -int64_t(steps) : int64_t(steps));
    const uint64_t num = config::steps_per_cm_num;
    const uint64_t cm = (size * config::steps_per_cm_den * 2 + num) / (2 * num);
    return cm > 32767 ? int16_t(32767) : int16_t(cm);
}

motion_plan plan_motion(motion_kind kind, int16_t speed, int16_t amount) {
    motion_plan plan{kind, speed, {}, {}};
    if (kind == motion_kind::straight) {
        const int32_t steps = int32_t(steps_for_cm(amount));
        const rate_squared cruise = rate_for_cm_per_s(speed);
        plan.left = plan.right = {amount < 0 ? -steps : steps, cruise};
    } else {
        // A positive angle turns to the left: the left wheel backwards, the right one forwards.
        const int32_t steps = int32_t(steps_for_degrees(amount));
        const rate_squared cruise = rate_for_degrees_per_s(speed);
        plan.left = {amount < 0 ? steps : -steps, cruise};
        plan.right = {amount < 0 ? -steps : steps, cruise};
    }
    return plan;
}

void wheel_profile::aim(const wheel_target& target, int32_t ahead) {
    position_ = ahead;
    target_ = target.steps;
    cruise_ = target.cruise;
    hold_ = target.cruise == 0;
}

void wheel_profile::halt() {
    hold_ = true;
    cruise_ = 0;
}

// The rate of the j-th step from now (j >= 1) on the way to a target `to_go` steps ahead: the
// cruise rate as soon as the ramp allows, but never so fast that the steps left cannot bring it
// down to the floor by the last one, and never slower than braking at the most allows.
rate_squared wheel_profile::rate_after(uint32_t j, uint32_t to_go) const {
    const rate_squared floor = lesser(start_rate, cruise_);
    const uint32_t change = change_per_step * j;  // j is at most a segment's steps
    rate_squared wanted = cruise_;
    if (rate_ < cruise_) {
        wanted = rate_ + change < cruise_ ? rate_ + change : cruise_;
    } else if (rate_ > cruise_) {
        wanted = rate_ > change + cruise_ ? rate_ - change : cruise_;
    }
    // The braking bound: from this step on, the rest of the way down to the floor.
    if (to_go - j < far_steps) {
        const uint32_t room = floor + change_per_step * (to_go - j);
        if (wanted > room) {
            wanted = room;
        }
    }
    const rate_squared slowest = rate_ > change + floor ? rate_ - change : floor;
    return greater(wanted, slowest);
}

uint16_t wheel_profile::plan_toward(rate_squared* first, rate_squared* last) {
    const uint32_t to_go = uint32_t(forward_ ? target_ - position_ : position_ - target_);
    if (rate_ == 0) {
        // From rest the first step goes at once, at the start rate, a segment of its own.
        *first = *last = lesser(start_rate, cruise_);
        return 1;
    }
    uint32_t n = segment_steps(rate_);
    // The last step is a segment of its own: its rate is the one the wheel stops from.
    if (n >= to_go) {
        n = to_go > 1 ? to_go - 1 : 1;
    }
    // At cruise with room to brake after the segment's last step, every step of it is at cruise
    // (rate_after would say so for each: the wheel is at the cruise rate and the braking bound
    // lies above it up to the last step): most segments.
    if (rate_ == cruise_ &&
        (to_go - n >= far_steps ||
         lesser(start_rate, cruise_) + change_per_step * (to_go - n) >= cruise_)) {
        *first = *last = cruise_;
        return uint16_t(n);
    }
    *first = rate_after(1, to_go);
    *last = rate_after(n, to_go);
    return uint16_t(n);
}

uint16_t wheel_profile::plan_to_rest(rate_squared* first, rate_squared* last) {
    uint32_t n = segment_steps(rate_);
    const uint32_t down = (rate_ - start_rate + change_per_step - 1) / change_per_step;
    if (n > down) {
        n = down;
    }
    const auto after = [this](uint32_t j) {
        const uint32_t change = change_per_step * j;  // j is at most a segment's steps
        return rate_ > change + start_rate ? rate_ - change : start_rate;
    };
    *first = after(1);
    *last = after(n);
    return uint16_t(n);
}

bool wheel_profile::next(step_segment* out) {
    bool toward =
        !hold_ && position_ != target_ && (rate_ == 0 || (target_ > position_) == forward_);
    if (rate_ != 0 && rate_ <= start_rate && !toward) {
        rate_ = 0;  // slow enough to stop at once; then perhaps the other way
        toward = !hold_ && position_ != target_;
    }
    if (rate_ == 0) {
        if (!toward) {
            return false;
        }
        forward_ = target_ > position_;
    }
    rate_squared first = 0;
    rate_squared last = 0;
    const uint16_t n = toward ? plan_toward(&first, &last) : plan_to_rest(&first, &last);
    position_ += forward_ ? n : -int32_t(n);
    rate_ = last;
    if (position_ == target_ && !hold_ && rate_ <= start_rate) {
        rate_ = 0;  // arrived
    }
    // The segment's steps all go at the rate of its middle one. At cruise that is the last
    // segment's rate again, whose interval (a root and a division, most of a segment's
    // arithmetic) is known already.
    const rate_squared middle = (first >> 1) + (last >> 1) + (first & last & 1);
    if (middle != timed_rate_) {
        timed_rate_ = middle;
        timed_interval_ = interval_of(middle);
    }
    *out = {n, timed_interval_, forward_, first, last};
    return true;
}

void planner::begin(const motion_plan& plan, int32_t ahead_left, int32_t ahead_right) {
    left_.aim(plan.left, ahead_left);
    right_.aim(plan.right, ahead_right);
    kind_ = plan.kind;
    speed_ = plan.speed;
    endless_ = plan.left.cruise == 0;
    running_ = true;
    asked_ = false;
}

void planner::ask(motion_kind kind, int16_t speed, int16_t amount) {
    kind_ = kind;
    speed_ = speed;
    amount_ = amount;
    endless_ = speed == 0;
    running_ = true;
    asked_ = true;
}

bool planner::plan_asked() {
    if (!asked_) {
        return false;
    }
    begin(plan_motion(kind_, speed_, amount_), left_.planned(), right_.planned());
    return true;
}

void planner::stop() {
    left_.halt();
    right_.halt();
    running_ = false;
    endless_ = false;
    asked_ = false;
}

void planner::update(bool steps_made) {
    if (running_ && !endless_ && !asked_ && steps_made && at_rest()) {
        running_ = false;
    }
}

driver_hold::driver_hold(uint32_t hold_ms) : hold_ms_(hold_ms) {}
