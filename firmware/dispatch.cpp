#include "dispatch.h"

#include "board.h"
#include "levels.h"

namespace {

using protocol::message;

// The steps each wheel has under way and not made yet become the new motion's first ones: its
// totals count from where the wheels stand when the request came. The queues are cut back and
// the steps counted first, as soon after the frame as a stop has them, and the motion planned
// after that (its arithmetic takes about 270 us): the point where the wheels take the request up
// is then hardly moved by the interrupts that come in between.
// While the emergency stop holds, a motion is refused: the wheels move again only for a motion
// asked after it.
void begin(planner& motion, motion_kind kind, message request) {
    if (board_stopped()) {
        return;
    }
    board_replan();
    const wheel_counts made = board_take_steps();
    const motion_plan plan = plan_motion(kind, request.arg1, request.arg2);
    motion.begin(plan, motion.left().planned() - made.left, motion.right().planned() - made.right);
}

// The second argument tells what reset the board last, for a host that wants to know whether
// the controller has restarted under it.
message run_mode_reply(const planner& motion) {
    int16_t code = request_stop;
    if (motion.running()) {
        code = motion.kind() == motion_kind::straight ? request_straight : request_turn;
    }
    return {code, motion.speed(), int16_t(board_reset_cause())};
}

// The cm the robot has driven in the motion under way or the last one; a turn on the spot
// drives it nowhere.
message distance_reply(const planner& motion) {
    if (motion.kind() == motion_kind::turn) {
        return {0, 0, 0};
    }
    const int16_t cm = cm_for_steps(board_left_steps());
    return {cm, cm, 0};
}

// The code word carries the first reading too, for callers that read only that word.
message battery_reply() {
    const int16_t first = battery_hundredths(board_read_battery(0));
    const int16_t second = battery_hundredths(board_read_battery(1));
    return {first, first, second};
}

}  // namespace

bool dispatch(planner& motion, message request, message* reply) {
    switch (request.code) {
        case request_stop:
            board_replan();
            motion.stop();
            return false;
        case request_straight:
            begin(motion, motion_kind::straight, request);
            return false;
        case request_turn:
            begin(motion, motion_kind::turn, request);
            return false;
        case request_marker:
            board_set_servo_level(servo_output::marker, servo_level(request.arg1));
            return false;
        case request_line:
            board_set_servo_level(servo_output::line_tool, servo_level(request.arg1));
            return false;
        case request_runmode_query:
            *reply = run_mode_reply(motion);
            return true;
        case request_dist_query:
            *reply = distance_reply(motion);
            return true;
        case request_batt_query:
            *reply = battery_reply();
            return true;
        default:  // the arc, and codes this controller does not know, do nothing
            return false;
    }
}
