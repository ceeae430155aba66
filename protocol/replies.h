// The replies to the queries: how the controller lays each one out in its three words and how the
// host reads it back, in one place for the firmware, robotsim's model and the trace.
#pragma once

#include <stdint.h>

#include "protocol/frame_codec.h"
#include "protocol/request_codes.h"

namespace protocol {

// Run mode (query 10): the motion under way as its request's code (request_straight or
// request_turn), request_stop at rest; the speed of the motion under way or of the last one, as
// asked; what reset the controller last (its MCUSR bits: 1 power-on, 2 reset pin, 4 brown-out,
// 8 watchdog).
struct run_mode {
    int16_t mode;
    int16_t speed;
    int16_t reset_cause;
};

constexpr message run_mode_reply(run_mode r) {
    return {r.mode, r.speed, r.reset_cause};
}

constexpr run_mode read_run_mode(message m) {
    return {m.code, m.arg1, m.arg2};
}

constexpr bool is_moving(run_mode r) {
    return r.mode == request_straight || r.mode == request_turn;
}

// Distance (query 11): the cm driven in the straight run under way or the last motion, in the
// code word and the first argument alike.
constexpr message distance_reply(int16_t cm) {
    return {cm, cm, 0};
}

constexpr int16_t read_distance(message m) {
    return m.code;
}

// Battery (query 12): both readings in hundredths of a volt; the code word carries the first too,
// for callers that read only that word.
struct battery_readings {
    int16_t first;
    int16_t second;
};

constexpr message battery_reply(battery_readings b) {
    return {b.first, b.first, b.second};
}

constexpr battery_readings read_battery(message m) {
    return {m.arg1, m.arg2};
}

static_assert(read_run_mode(run_mode_reply({request_turn, 90, 8})).reset_cause == 8,
              "a run-mode reply reads back");
static_assert(read_distance(distance_reply(61)) == 61, "a distance reply reads back");
static_assert(read_battery(battery_reply({742, 735})).second == 735, "a battery reply reads back");

}  // namespace protocol
