#include "model/model_wheels.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "firmware/config.h"
#include "firmware/planner.h"
#include "model/pose.h"
#include "protocol/frame_codec.h"
#include "protocol/serial_line.h"

namespace {

// As on the board: the segment under way and three after it; a new motion or a stop keeps the
// segment a wheel runs and the one after it.
constexpr std::size_t queue_size = 4;
constexpr std::size_t kept_on_replan = 2;

// The firmware's times from a request's last byte (as the model hears it, at 115200 baud; the
// board's line runs at 117,647) to what its wheels do with it, measured on the emulated board
// against its pins and the probe build's atomic blocks. A motion or a stop reaches the wheels'
// queues this long after it (the frame taken apart and dispatched): they are cut back there and
// the steps made counted;
constexpr double taken_up_s = 83e-6;
// when a wheel goes on to its next segment, the main loop plans one more for its queue (a round of
// its loop), and a request that comes meanwhile waits for it: this long for a segment at the rate
// of the one planned before it (at cruise, where the firmware has its step interval already),
// this long for one at a new rate;
constexpr double cruise_segment_planning_s = 130e-6;
constexpr double segment_planning_s = 271e-6;
// and a wheel at rest makes its first step of a new motion this long after the request, and later
// by the planning of the first two segments of each wheel (as above): the motion's arithmetic and
// the step timer's lead of 32 us, fitted to the first steps of straight runs and turns from rest
// (within 25 us: the motion's arithmetic depends on the numbers asked).
constexpr double first_step_from_rest_s = 116e-6;
// After the drivers were off (from power-up, or released after the hold time at rest), the
// first step waits this long more for the coils' current, as the firmware's does.
constexpr double driver_wake_s = config::driver_wake_us * 1e-6;
constexpr double hold_s = config::hold_after_rest_ms * 1e-3;
// A byte's receive interrupt; a frame that comes while a motion is planned (a query, most often),
// taken between two rounds of the planning, which waits for it this long; and a byte's time on
// the line as the model has it.
constexpr double receive_interrupt_s = 6.9e-6;
constexpr double frame_between_pieces_s = 185e-6;
constexpr double line_byte_s = 10.0 / protocol::baud;

struct queued_segment {
    step_segment segment;
    wheel_profile::state before;  // where the planning stood before it
};

struct wheel {
    std::deque<queued_segment> queue;  // the segment under way first, once started
    std::uint16_t left = 0;            // its steps still to come; 0: at rest
    double next_step = 0;              // the time of the next one
    std::int32_t made = 0;
    // The step interval of the last segment planned, kept from motion to motion as the
    // firmware's planner keeps it: a segment at that rate costs it a root and a division less.
    std::uint32_t planned_interval = 0;
};

}  // namespace

struct model_wheels::drive {
    double speed_up;
    planner motion;
    wheel wheels[2];
    double now = 0;
    place spot{0, 0, 0};  // where the steps made so far put the robot
    double last_step = 0;
    // The firmware's drivers' hold: on from the first motion while a motion runs, a wheel turns
    // or a tool is down, and for the hold time after the last of these.
    bool drivers_used = false;
    bool tool_down = false;
    double at_rest_since = 0;  // of the motion, the wheels and the tools; once at rest
    int pattern = -1;          // which way each wheel turns: a change is a corner of the path
    double reached_at = 0;     // when the last request reached the wheels
    double planning_until =
        0;  // the firmware's main loop busy with the segments of the steps so far

    void move(int left, int right) {
        const pose to = after_steps({spot.x, spot.y, spot.heading}, left, right,
                                    config::steps_per_cm, config::steps_per_degree);
        spot = {to.x, to.y, to.heading};
    }

    wheel_profile& profile(int i) { return i == 0 ? motion.left() : motion.right(); }
    double seconds(const step_segment& s) const {
        return s.interval / 16.0 / config::step_timer_hz / speed_up;
    }

    // The queues filled, with at most `most` segments more each; how long the firmware takes to
    // plan what was added.
    double fill(std::size_t most = queue_size) {
        double planning = 0;
        for (int i = 0; i < 2; ++i) {
            wheel& w = wheels[i];
            step_segment s{};
            for (std::size_t added = 0; added < most && w.queue.size() < queue_size; ++added) {
                const wheel_profile::state before = profile(i).where();
                if (!profile(i).next(&s)) {
                    break;
                }
                const bool same_rate = s.first == s.last && s.interval == w.planned_interval;
                w.planned_interval = s.interval;
                planning += same_rate ? cruise_segment_planning_s : segment_planning_s;
                w.queue.push_back({s, before});
            }
        }
        return planning;
    }

    // The segments after the one under way dropped, the planning set back to before them.
    void replan() {
        for (int i = 0; i < 2; ++i) {
            wheel& w = wheels[i];
            const std::size_t keep = w.left > 0 ? std::min(kept_on_replan, w.queue.size()) : 0;
            if (w.queue.size() > keep) {
                profile(i).resume(w.queue[keep].before);
                w.queue.resize(keep);
            }
        }
    }

    // A wheel at rest with steps queued makes its first one at `t`.
    void start_at_rest(double t) {
        for (wheel& w : wheels) {
            if (w.left == 0 && !w.queue.empty()) {
                w.left = w.queue.front().segment.steps;
                w.next_step = t;
            }
        }
    }

    // When a request heard at `t` reaches the wheels, `after` the firmware's seconds later: one
    // request after another, as the firmware's main loop takes them.
    double reached(double t, double after) {
        reached_at = std::max(std::max(t, planning_until) + after / speed_up, reached_at);
        return reached_at;
    }

    void settle() { motion.update(wheels[0].queue.empty() && wheels[1].queue.empty()); }

    void advance(double t, const step_sink& steps) {
        const double never = std::numeric_limits<double>::infinity();
        for (;;) {
            const double lt = wheels[0].left > 0 ? wheels[0].next_step : never;
            const double rt = wheels[1].left > 0 ? wheels[1].next_step : never;
            const double at = std::min(lt, rt);
            if (at > t) {
                break;
            }
            int moved[2] = {0, 0};
            for (int i = 0; i < 2; ++i) {
                wheel& w = wheels[i];
                if (w.left == 0 || w.next_step != at) {
                    continue;
                }
                moved[i] = w.queue.front().segment.forward ? 1 : -1;
                w.made += moved[i];
                if (--w.left == 0) {
                    w.queue.pop_front();
                    planning_until = std::max(planning_until, at) + fill() / speed_up;
                    if (!w.queue.empty()) {
                        w.left = w.queue.front().segment.steps;
                    }
                }
                if (w.left > 0) {
                    // The gap before a step is its own segment's.
                    w.next_step = at + seconds(w.queue.front().segment);
                }
            }
            // A new pattern of the two wheels' directions begins a new stretch of the path.
            const auto forward = [](const wheel& w) {
                return !w.queue.empty() && w.queue.front().segment.forward;
            };
            const int both =
                (moved[0] != 0 ? (moved[0] > 0 ? 1 : 0) : (forward(wheels[0]) ? 1 : 0)) +
                (moved[1] != 0 ? (moved[1] > 0 ? 2 : 0) : (forward(wheels[1]) ? 2 : 0));
            if (both != pattern) {
                if (pattern >= 0) {
                    steps(last_step, spot);
                }
                pattern = both;
            }
            move(moved[0], moved[1]);
            now = at;
            last_step = at;
        }
        now = std::max(now, t);
        settle();
    }
};

// Each wheel in turn runs ahead segment by segment; the later of their last steps ends the
// motion.
struct model_wheels::end_search {
    drive ahead;
    int wheel = 0;           // the one being followed; 2: both followed to their last step
    bool summing = false;    // `last` holds the steps of the wheel's queue
    double last = 0;         // that wheel's last step so far
    double end = ahead.now;  // the latest last step of the wheels followed to it
    std::optional<bool> endless;
};

model_wheels::model_wheels(double speed_up) : drive_(std::make_unique<drive>()) {
    drive_->speed_up = speed_up;
}

model_wheels::model_wheels(const model_wheels& other)
    : drive_(std::make_unique<drive>(*other.drive_)),
      search_(other.search_ ? std::make_unique<end_search>(*other.search_) : nullptr) {}

model_wheels::~model_wheels() = default;

void model_wheels::advance(double t, const step_sink& steps) {
    drive_->advance(t, steps);
}

void model_wheels::begin(bool turn, int speed, int amount, double t, double line_busy_until,
                         const step_sink& steps) {
    drive& d = *drive_;
    d.advance(t, steps);
    const double at = d.reached(t, taken_up_s);
    d.advance(at, steps);
    d.replan();
    const bool drivers_off =
        !d.drivers_used || (!d.tool_down && !d.motion.running() && !turning() &&
                            at - std::max(d.at_rest_since, d.last_step) >= hold_s / d.speed_up);
    d.drivers_used = true;
    const motion_plan plan = plan_motion(turn ? motion_kind::turn : motion_kind::straight,
                                         std::int16_t(speed), std::int16_t(amount));
    const std::int32_t made_left = d.wheels[0].made;
    const std::int32_t made_right = d.wheels[1].made;
    d.wheels[0].made = d.wheels[1].made = 0;
    d.motion.begin(plan, d.motion.left().planned() - made_left,
                   d.motion.right().planned() - made_right);
    // A wheel at rest starts once two segments more of each wheel are queued; the rest are
    // planned while it runs.
    double first_step = first_step_from_rest_s + d.fill(2);
    d.fill();
    // Each byte that comes in meanwhile (the program's next frame, written with this one) costs
    // the planning its receive interrupt, and each frame whole by then the time it is taken.
    const double busy = std::clamp((line_busy_until - t) * d.speed_up, 0.0, first_step);
    const double bytes = std::round(busy / line_byte_s);
    first_step += bytes * receive_interrupt_s +
                  std::floor(bytes / protocol::frame_size) * frame_between_pieces_s;
    // The drivers' wake is timed by the step timer once the wheel has started.
    first_step += drivers_off ? driver_wake_s : 0;
    d.start_at_rest(at + (first_step - taken_up_s) / d.speed_up);
    d.settle();
    start_end_search();
}

void model_wheels::stop(double t, const step_sink& steps) {
    drive& d = *drive_;
    d.advance(t, steps);
    d.advance(d.reached(t, taken_up_s), steps);
    d.replan();
    if (d.motion.running()) {
        d.at_rest_since = std::max(d.at_rest_since, t);
    }
    d.motion.stop();
    d.fill();
    d.settle();
    start_end_search();
}

void model_wheels::tools(bool down, double t) {
    drive& d = *drive_;
    if (d.tool_down && !down) {
        d.at_rest_since = std::max(d.at_rest_since, t);
    }
    d.tool_down = down;
}

void model_wheels::start_end_search() {
    search_ = drive_->motion.running() ? std::make_unique<end_search>(*drive_) : nullptr;
}

model_wheels::place model_wheels::where() const {
    return drive_->spot;
}

double model_wheels::last_step_time() const {
    return drive_->last_step;
}

bool model_wheels::turning() const {
    return drive_->wheels[0].left > 0 || drive_->wheels[1].left > 0;
}

std::int16_t model_wheels::left_cm() const {
    return cm_for_steps(drive_->wheels[0].made);
}

// A positive turn runs the left wheel backwards.
double model_wheels::done(bool turn) const {
    const double steps = drive_->wheels[0].made;
    return turn ? -steps / config::steps_per_degree : steps / config::steps_per_cm;
}

bool model_wheels::running() const {
    return drive_->motion.running();
}

std::optional<model_wheels::motion_end> model_wheels::end_time(double horizon) {
    if (!search_) {
        return std::nullopt;
    }
    end_search& s = *search_;
    drive& ahead = s.ahead;
    for (; s.wheel < 2; ++s.wheel) {
        wheel& w = ahead.wheels[s.wheel];
        if (w.left == 0) {
            continue;
        }
        // The step to come, the rest of its segment, the segments queued and every one after.
        if (!s.summing) {
            s.last = w.next_step + (w.left - 1) * ahead.seconds(w.queue.front().segment);
            for (std::size_t k = 1; k < w.queue.size(); ++k) {
                s.last += w.queue[k].segment.steps * ahead.seconds(w.queue[k].segment);
            }
            s.summing = true;
        }
        step_segment segment{};
        while (s.last <= horizon && ahead.profile(s.wheel).next(&segment)) {
            s.last += segment.steps * ahead.seconds(segment);
        }
        if (s.last > horizon) {
            return motion_end{horizon, true};
        }
        s.end = std::max(s.end, s.last);
        s.summing = false;
    }
    if (!s.endless) {
        ahead.motion.update(true);
        s.endless = ahead.motion.running();  // speed 0: it never ends
    }
    if (*s.endless) {
        return std::nullopt;
    }
    return motion_end{s.end, false};
}
