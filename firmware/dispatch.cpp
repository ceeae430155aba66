#include "dispatch.h"

#include "board.h"
#include "config.h"
#include "levels.h"

namespace {

using protocol::message;

void begin(planner& motion, motion_kind kind, message request) {
    const motion_plan plan = plan_motion(kind, request.arg1, request.arg2);
    interrupt_lock lock;
    motion.begin(plan);
}

message run_mode_reply(const planner& motion) {
    interrupt_lock lock;
    int16_t code = request_stop;
    if (motion.running()) {
        code = motion.kind() == motion_kind::straight ? request_straight : request_turn;
    }
    return {code, motion.speed(), 0};
}

// The cm the robot has driven in the motion under way or the last one; a turn on the spot
// drives it nowhere.
message distance_reply(const planner& motion) {
    int32_t steps;
    {
        interrupt_lock lock;
        if (motion.kind() == motion_kind::turn) {
            return {0, 0, 0};
        }
        steps = motion.left_steps();
    }
    const uint64_t size = uint64_t(steps < 0 ? -steps : steps);
    const uint64_t num = config::steps_per_cm_num;
    const uint64_t cm = (size * config::steps_per_cm_den * 2 + num) / (2 * num);
    const int16_t word = cm > 32767 ? int16_t(32767) : int16_t(cm);
    return {word, word, 0};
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
        case request_stop: {
            interrupt_lock lock;
            motion.stop();
            return false;
        }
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
