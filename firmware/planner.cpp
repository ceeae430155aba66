#include "planner.h"

#include "config.h"

namespace {

constexpr uint32_t rate_one = 65536;  // a step every tick
constexpr step_rate rate_of(uint32_t steps_per_s) {
    return step_rate(uint64_t(steps_per_s) * rate_one / config::tick_hz);
}

constexpr step_rate max_rate = rate_of(config::max_step_rate);
constexpr step_rate start_rate = rate_of(config::start_step_rate);
// The most the rate may change in one ramp period, rounded down so that the acceleration stays
// within its limit.
constexpr step_rate rate_change = step_rate(uint64_t(config::acceleration) * config::ramp_ticks *
                                            rate_one / config::tick_hz / config::tick_hz);
static_assert(max_rate <= rate_one / 2, "a step pulse needs a tick high and a tick low");
static_assert(rate_change > 0 && start_rate > 0, "ramp too fine for the tick");
static_assert(rate_one % config::ramp_ticks == 0, "the braking test wants whole ticks");

// Braking from `rate` down to `floor` at rate_change per ramp period takes about
// (rate^2 - floor^2 + rate_change * (rate + floor)) / brake_scale steps.
constexpr uint32_t brake_scale = 2 * uint32_t(rate_change) * (rate_one / config::ramp_ticks);
constexpr uint32_t brake_ceiling =
    (uint32_t(max_rate) * max_rate + 2 * uint32_t(rate_change) * max_rate) / brake_scale + 2;
static_assert(uint64_t(brake_ceiling) * brake_scale < (uint64_t(1) << 32), "braking overflows");

bool must_brake(step_rate rate, step_rate floor, uint32_t to_go) {
    if (to_go >= brake_ceiling) {
        return false;
    }
    const uint32_t need = uint32_t(rate) * rate - uint32_t(floor) * floor +
                          uint32_t(rate_change) * (uint32_t(rate) + floor);
    return to_go * brake_scale <= need;
}

uint32_t magnitude(int16_t value) {
    return value < 0 ? uint32_t(-int32_t(value)) : uint32_t(value);
}

uint32_t scaled_steps(int16_t amount, uint64_t num, uint64_t den) {
    return uint32_t((magnitude(amount) * num * 2 + den) / (2 * den));
}

step_rate scaled_rate(int16_t speed, uint64_t num, uint64_t den) {
    if (speed == 0) {
        return 0;
    }
    const uint64_t scaled = uint64_t(rate_one) * num;
    const uint64_t divisor = den * config::tick_hz;
    const uint64_t rate = (magnitude(speed) * scaled * 2 + divisor) / (2 * divisor);
    if (rate > max_rate) {
        return max_rate;
    }
    return rate == 0 ? 1 : step_rate(rate);
}

step_rate lesser(step_rate a, step_rate b) {
    return a < b ? a : b;
}

}  // namespace

uint32_t steps_for_cm(int16_t cm) {
    return scaled_steps(cm, config::steps_per_cm_num, config::steps_per_cm_den);
}

uint32_t steps_for_degrees(int16_t degrees) {
    return scaled_steps(degrees, config::steps_per_degree_num, config::steps_per_degree_den);
}

step_rate rate_for_cm_per_s(int16_t speed) {
    return scaled_rate(speed, config::steps_per_cm_num, config::steps_per_cm_den);
}

step_rate rate_for_degrees_per_s(int16_t speed) {
    return scaled_rate(speed, config::steps_per_degree_num, config::steps_per_degree_den);
}

motion_plan plan_motion(motion_kind kind, int16_t speed, int16_t amount) {
    motion_plan plan{kind, speed, {}, {}};
    if (kind == motion_kind::straight) {
        const int32_t steps = int32_t(steps_for_cm(amount));
        const step_rate cruise = rate_for_cm_per_s(speed);
        plan.left = plan.right = {amount < 0 ? -steps : steps, cruise};
    } else {
        // A positive angle turns to the left: the left wheel backwards, the right one forwards.
        const int32_t steps = int32_t(steps_for_degrees(amount));
        const step_rate cruise = rate_for_degrees_per_s(speed);
        plan.left = {amount < 0 ? steps : -steps, cruise};
        plan.right = {amount < 0 ? -steps : steps, cruise};
    }
    return plan;
}

void planner::wheel::aim(const wheel_target& t) {
    position = 0;
    target = t.steps;
    cruise = t.cruise;
    hold = t.cruise == 0;
    braking = false;
}

void planner::wheel::halt() {
    hold = true;
    cruise = 0;
}

void planner::wheel::ramp() {
    if (rate == 0) {
        if (!hold && position != target) {
            forward = target > position;
            rate = lesser(start_rate, cruise);
            phase = uint16_t(0 - rate);  // the first step on the next tick
        }
        return;
    }
    const bool toward = !hold && position != target && (target > position) == forward;
    if (!toward) {
        // Holding, or the target lies behind: come to rest first.
        rate = rate > start_rate + rate_change ? step_rate(rate - rate_change)
                                               : (rate > start_rate ? start_rate : step_rate(0));
        return;
    }
    const uint32_t to_go = uint32_t(forward ? target - position : position - target);
    const step_rate floor = lesser(start_rate, cruise);
    // Once braking for the target it goes on braking: the test looks a period ahead only
    // roughly, and going back to the cruise rate would reach the target too fast.
    braking = braking || must_brake(rate, floor, to_go);
    if (braking) {
        rate = rate > floor + rate_change ? step_rate(rate - rate_change) : floor;
    } else if (rate > cruise) {
        rate = rate > cruise + rate_change ? step_rate(rate - rate_change) : cruise;
    } else if (rate < cruise) {
        rate = cruise - rate > rate_change ? step_rate(rate + rate_change) : cruise;
    }
}

bool planner::wheel::step() {
    if (rate == 0) {
        return false;
    }
    const uint16_t before = phase;
    phase = uint16_t(phase + rate);
    if (phase >= before) {
        return false;
    }
    position += forward ? 1 : -1;
    if (!hold && position == target) {
        rate = 0;
    }
    return true;
}

void planner::begin(const motion_plan& plan) {
    left_.aim(plan.left);
    right_.aim(plan.right);
    kind_ = plan.kind;
    speed_ = plan.speed;
    endless_ = plan.left.cruise == 0;
    running_ = endless_ || !(left_.arrived() && right_.arrived());
    ticks_to_ramp_ = 0;
}

void planner::stop() {
    left_.halt();
    right_.halt();
    running_ = false;
    endless_ = false;
}

bool planner::busy() const {
    const auto idle = [](const wheel& w) {
        return w.rate == 0 && (w.hold || w.position == w.target);
    };
    return !idle(left_) || !idle(right_);
}

step_pulses planner::tick() {
    if (ticks_to_ramp_ == 0) {
        left_.ramp();
        right_.ramp();
        ticks_to_ramp_ = config::ramp_ticks;
    }
    --ticks_to_ramp_;
    step_pulses out;
    out.left_step = left_.step();
    out.right_step = right_.step();
    out.left_forward = left_.forward;
    out.right_forward = right_.forward;
    if (running_ && !endless_ && left_.arrived() && right_.arrived()) {
        running_ = false;
    }
    return out;
}
