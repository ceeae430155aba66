#include "firmware/dispatch.h"

#include "firmware/board.h"
#include "firmware/levels.h"

namespace {

using protocol::message;

// The steps each wheel has under way and not made yet become the new motion's first ones: its
// totals count from where the wheels stand when the request came. Only the queues are cut back
// and the steps counted here, as soon after the frame as a stop has them; the motion is planned
// by the main loop once every frame waiting has been taken, so that a burst of requests never
// waits behind the planning of the ones it replaces.
// While the emergency stop holds, a motion is refused: the wheels move again only for a motion
// asked after it.
void ask(planner& motion, motion_kind kind, message request) {
    if (board_stopped()) {
        return;
    }
    board_replan();
    const wheel_counts made = board_take_steps();
    motion.left().shift(made.left);
    motion.right().shift(made.right);
    motion.ask(kind, request.arg1, request.arg2);
}

// The reset cause tells a host whether the controller has restarted under it.
message run_mode_reply(const planner& motion) {
    int16_t mode = request_stop;
    if (motion.running()) {
        mode = motion.kind() == motion_kind::straight ? request_straight : request_turn;
    }
    return protocol::run_mode_reply({mode, motion.speed(), int16_t(board_reset_cause())});
}

// The cm the robot has driven in the motion under way or the last one; a turn on the spot
// drives it nowhere.
message distance_reply(const planner& motion) {
    if (motion.kind() == motion_kind::turn) {
        return protocol::distance_reply(0);
    }
    return protocol::distance_reply(cm_for_steps(board_left_steps()));
}

message battery_reply() {
    return protocol::battery_reply(
        {battery_hundredths(board_read_battery(0)), battery_hundredths(board_read_battery(1))});
}

}  // namespace

bool dispatch(planner& motion, message request, message* reply) {
    switch (request.code) {
        case request_stop:
            board_replan();
            motion.stop();
            return false;
        case request_straight:
            ask(motion, motion_kind::straight, request);
            return false;
        case request_turn:
            ask(motion, motion_kind::turn, request);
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
