/*
 * Keeps the board's outputs, inputs and step counts in one global, and plays the step interrupts
 * on a virtual clock. The board functions read and write that global, while the stepper takes
 * segments from the planner and adds their steps to the same counts. Each `run_for` plans the
 * motion asked, makes the due steps, moves the clock and then updates the planner, in that order.
 */
#include "tests/unit/firmware/fake_board.h"

#include "firmware/board.h"
#include "firmware/config.h"

fake_board_state fake_board;

void board_set_servo_level(servo_output which, std::uint8_t level) {
    (which == servo_output::line_tool ? fake_board.line_tool_level : fake_board.marker_level) =
        level;
}

std::uint16_t board_read_battery(std::uint8_t battery) {
    return fake_board.battery_counts[battery];
}

// Taking the counts also clears them, so steps made later count from zero.
wheel_counts board_take_steps() {
    const wheel_counts counts{fake_board.made[0], fake_board.made[1]};
    fake_board.made[0] = fake_board.made[1] = 0;
    return counts;
}

// The stand-in takes each segment only when the one before is done: nothing queued to drop.
void board_replan() {}

std::int32_t board_left_steps() {
    return fake_board.made[0];
}

bool board_stopped() {
    return fake_board.stopped;
}

std::uint8_t board_reset_cause() {
    return 1;  // power-on
}

namespace {

double seconds_of(std::uint32_t interval) {
    return interval / 16.0 / config::step_timer_hz;
}

}  // namespace

// One step of the wheel if it falls before `until`.
bool fake_stepper::step_due(wheel& w, wheel_profile& profile, std::int32_t* made, double until) {
    if (w.left == 0) {
        if (!profile.next(&w.segment)) {
            return false;
        }
        w.left = w.segment.steps;
        // A wheel under way keeps its spacing across segments. After a rest its next time lies in
        // the past, and without this the missed steps would all come at once.
        w.next_step = w.next_step > now_ ? w.next_step : now_;
    }
    if (w.next_step > until) {
        return false;
    }
    *made += w.segment.forward ? 1 : -1;
    --w.left;
    w.next_step += seconds_of(w.segment.interval);
    return true;
}

void fake_stepper::run_for(double seconds) {
    const double until = now_ + seconds;
    motion_.plan_asked();  // as the main loop does before it plans the wheels' segments
    for (int i = 0; i < 2; ++i) {
        wheel_profile& profile = i == 0 ? motion_.left() : motion_.right();
        while (step_due(wheels_[i], profile, &fake_board.made[i], until)) {
        }
    }
    // Moved only after both wheels have run, so that they cover the same stretch of time.
    now_ = until;
    motion_.update(wheels_[0].left == 0 && wheels_[1].left == 0);
}

bool fake_stepper::run_to_rest(double limit_s) {
    for (double spent = 0; spent < limit_s; spent += 0.01) {
        run_for(0.01);
        // Resting wheels are not enough: a motion of speed 0 has them at rest but goes on running,
        // and ends here in false.
        if (motion_.at_rest() && wheels_[0].left == 0 && wheels_[1].left == 0 &&
            !motion_.running()) {
            return true;
        }
    }
    return false;
}
