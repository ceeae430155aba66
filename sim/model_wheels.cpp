/*
 * Works out when each wheel makes its steps by playing the planner's segments in time. Each wheel
 * has a short queue filled from its profile; advance() makes the steps due up to a time and
 * reports them to the sink. begin() and stop() first advance to their own time, so the planner is
 * changed only after the earlier steps are counted. end_time() plays the rest on a copy.
 */
#include "model_wheels.h"

#include <limits>

#include "config.h"
#include "planner.h"

namespace {

// As on the board: the segment under way and three after it.
constexpr std::size_t queue_size = 4;
// The firmware starts a wheel at rest this long after the request (the compare's lead).
constexpr double start_lead_s = 32e-6;

}  // namespace

model_wheels::model_wheels(double speed_up)
    : speed_up_(speed_up), planner_(std::make_unique<planner>()) {}

// The planner is copied, not shared, so that a copy can be run ahead without disturbing this
// object's motion.
model_wheels::model_wheels(const model_wheels& other)
    : speed_up_(other.speed_up_),
      planner_(std::make_unique<planner>(*other.planner_)),
      wheels_{other.wheels_[0], other.wheels_[1]},
      now_(other.now_) {}

model_wheels::~model_wheels() = default;

// Intervals count sixteenths of a timer tick: an interval of 16 * step_timer_hz lasts one second
// at a speed_up of 1, and half a second at 2.
double model_wheels::seconds(const step_segment& s) const {
    return s.interval / 16.0 / config::step_timer_hz / speed_up_;
}

// Tops up both queues. The front segment is the one under way and stays queued until its last step
// is made, so it counts towards the four.
void model_wheels::fill() {
    for (int i = 0; i < 2; ++i) {
        wheel_profile& profile = i == 0 ? planner_->left() : planner_->right();
        wheel& w = wheels_[i];
        step_segment s{};
        while (w.queue.size() < queue_size && profile.next(&s)) {
            w.queue.push_back(s);
        }
    }
}

// A wheel at rest with steps queued makes its first one a lead after `t`.
void model_wheels::start_at_rest(double t) {
    for (wheel& w : wheels_) {
        // A wheel still turning keeps its next_step, so a new motion follows on without a gap or
        // an extra lead.
        if (w.left == 0 && !w.queue.empty()) {
            w.left = w.queue.front().steps;
            w.next_step = t + start_lead_s / speed_up_;
        }
    }
}

// The planner is told whether the steps handed out have been made, which holds once both queues
// have run empty.
void model_wheels::settle() {
    const bool steps_made = wheels_[0].queue.empty() && wheels_[1].queue.empty();
    planner_->update(steps_made);
}

// Merges the two wheels' steps in order of time. With left steps at 1.0 and 1.2 and right steps at
// 1.1 and 1.2, the sink is called three times, the last time with both wheels moved. A wheel at
// rest counts as infinitely far off, so the loop ends when neither has a step left.
void model_wheels::advance(double t, const step_sink& steps) {
    for (;;) {
        wheel& l = wheels_[0];
        wheel& r = wheels_[1];
        const double inf = std::numeric_limits<double>::infinity();
        const double lt = l.left > 0 ? l.next_step : inf;
        const double rt = r.left > 0 ? r.next_step : inf;
        const double at = std::min(lt, rt);
        if (at > t) {
            break;
        }
        int moved[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            wheel& w = wheels_[i];
            // The exact comparison is sound because `at` is a copy of one of the two next_step
            // values.
            if (w.left == 0 || w.next_step != at) {
                continue;
            }
            const bool forward = w.queue.front().forward;
            moved[i] = forward ? 1 : -1;
            w.made += moved[i];
            if (--w.left == 0) {
                w.queue.pop_front();
                // Refilling comes before the look at the front, since the segment just removed may
                // have been the last one queued.
                fill();
                if (!w.queue.empty()) {
                    w.left = w.queue.front().steps;
                }
            }
            if (w.left > 0) {
                // The gap before a step is its own segment's.
                w.next_step = at + seconds(w.queue.front());
            }
        }
        now_ = at;
        steps(at, moved[0], moved[1]);
    }
    // Time moves up to t even without a step, but never back.
    now_ = std::max(now_, t);
    settle();
}

void model_wheels::begin(bool turn, int speed, int amount, double t, const step_sink& steps) {
    advance(t, steps);
    const motion_plan plan = plan_motion(turn ? motion_kind::turn : motion_kind::straight,
                                         std::int16_t(speed), std::int16_t(amount));
    // The counts are saved before they restart at 0 for the new motion, because the planner needs
    // what was planned but not yet made: 500 planned and 420 made leaves 80 to carry over.
    const std::int32_t made_left = wheels_[0].made;
    const std::int32_t made_right = wheels_[1].made;
    wheels_[0].made = wheels_[1].made = 0;
    planner_->begin(plan, planner_->left().planned() - made_left,
                    planner_->right().planned() - made_right);
    fill();
    start_at_rest(t);
    settle();
}

void model_wheels::stop(double t, const step_sink& steps) {
    advance(t, steps);
    planner_->stop();
    // Segments already queued are still played out; what the stopped profile yields is added
    // behind them. No wheel at rest is started here.
    fill();
    settle();
}

bool model_wheels::turning() const {
    return wheels_[0].left > 0 || wheels_[1].left > 0;
}

std::int16_t model_wheels::left_cm() const {
    return cm_for_steps(wheels_[0].made);
}

bool model_wheels::running() const {
    return planner_->running();
}

// Gives the time of the last step still to come, or no value when nothing runs or no end can be
// foreseen.
std::optional<double> model_wheels::end_time() const {
    if (!planner_->running()) {
        return std::nullopt;
    }
    // A copy runs ahead segment by segment; the last step ends the motion.
    model_wheels ahead(*this);
    double end = now_;
    for (int i = 0; i < 2; ++i) {
        wheel& w = ahead.wheels_[i];
        wheel_profile& profile = i == 0 ? ahead.planner_->left() : ahead.planner_->right();
        if (w.left == 0) {
            continue;
        }
        // The step under way's time, then the rest of its segment and every one after.
        double last = w.next_step + (w.left - 1) * seconds(w.queue.front());
        for (std::size_t k = 1; k < w.queue.size(); ++k) {
            last += w.queue[k].steps * seconds(w.queue[k]);
        }
        step_segment s{};
        // Draws on the copy's profile until it yields no more, which is why this must not run on
        // the object itself.
        while (profile.next(&s)) {
            last += s.steps * seconds(s);
        }
        end = std::max(end, last);
    }
    if (!ahead.planner_->at_rest()) {
        return std::nullopt;  // speed 0: it never ends
    }
    // Tells the copy's planner that its steps are made, as settle() would at the end. If it still
    // runs after that, no end is reported.
    ahead.planner_->update(true);
    if (ahead.planner_->running()) {
        return std::nullopt;
    }
    return end;
}
