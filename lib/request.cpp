/*
 * Turns motion, marker and line calls into three-word frames, and queries into one send-and-answer
 * exchange. Setters go through request_send, which holds the link lock for a single frame. Getters
 * go through request_query, which holds it until the reply is read, and touch their outputs only
 * after it succeeds.
 */
#include "lib/request.h"

#include "platform/platform.h"
#include "protocol/serial_line.h"

namespace {

// The low 16 bits, as the two's-complement word that goes on the wire.
constexpr std::int16_t word(int value) {
    return static_cast<std::int16_t>(value);
}

void request_send(std::int16_t code, int arg1, int arg2) {
    // Held to the end of the function, so the frame cannot land inside another thread's query.
    const auto held = arduino_exchange();
    arduino_send({code, word(arg1), word(arg2)});
}

// Any mode but 1 or 2 becomes a stop, so an unknown number such as 7 halts the robot.
constexpr std::int16_t runmode_code(int mode) {
    switch (mode) {
        case 1:
            return request_straight;
        case 2:
            return request_turn;
        default:
            return request_stop;
    }
}

constexpr int runmode_of(std::int16_t code) {
    switch (code) {
        case request_straight:
            return 1;
        case request_turn:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

void request_set_runmode(int mode, int arg1, int arg2) {
    request_send(runmode_code(mode), arg1, arg2);
}

void request_set_marker(int level) {
    request_send(request_marker, level, 0);
}

void request_set_line(int level) {
    request_send(request_line, level, 0);
}

void request_set_ark(int arg1, int arg2) {
    request_send(request_arc, arg1, arg2);
}

int request_query(std::int16_t code, arduino_message* reply) {
    const auto held = arduino_exchange();
    // A frame left from earlier would otherwise be taken as this query's answer.
    arduino_clear();
    arduino_send({code, 0, 0});
    // Under a cancel_scope this can throw cancelled; unwinding then releases the link lock.
    platform_sleep_us(protocol::reply_window_us);
    return arduino_receive(reply);
}

int request_get_runmode(int* mode, int* arg1, int* arg2) {
    arduino_message reply{};
    if (request_query(request_runmode_query, &reply) != 0) {
        return -1;
    }
    *mode = runmode_of(reply.code);
    *arg1 = reply.arg1;
    *arg2 = reply.arg1;
    return 0;
}

int request_get_dist(int* code, int* arg1) {
    arduino_message reply{};
    if (request_query(request_dist_query, &reply) != 0) {
        return -1;
    }
    *code = reply.code;
    *arg1 = reply.arg1;
    return 0;
}

// The reply's code word carries hundredths of a volt: 742 gives 7.42.
int request_get_batt(double* volts) {
    arduino_message reply{};
    if (request_query(request_batt_query, &reply) != 0) {
        return -1;
    }
    *volts = reply.code / 100.0;
    return 0;
}
