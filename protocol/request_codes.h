// The codes a request carries in its code word, and which of them ask for a reply. All other
// codes are not used: a controller ignores them.
#pragma once

#include <stdint.h>

enum request_code : int16_t {
    request_stop = 1,
    request_straight = 2,  // first argument cm/s, second cm; a negative distance runs backwards
    request_turn = 3,      // first argument deg/s, second deg; the sign chooses the direction
    request_marker = 4,    // first argument the level, 0 off
    request_line = 5,      // first argument the level, 0 off
    request_arc = 6,
    request_runmode_query = 10,
    request_dist_query = 11,
    request_batt_query = 12,
};

// A query is answered with one frame; every other request with none.
constexpr bool request_is_query(int code) {
    return code == request_runmode_query || code == request_dist_query ||
           code == request_batt_query;
}

constexpr bool request_is_known(int code) {
    switch (code) {
        case request_stop:
        case request_straight:
        case request_turn:
        case request_marker:
        case request_line:
        case request_arc:
        case request_runmode_query:
        case request_dist_query:
        case request_batt_query:
            return true;
        default:
            return false;
    }
}

// The first code from `code` upwards that no request carries, for whoever must send one.
constexpr int16_t unused_code_from(int16_t code) {
    while (request_is_known(code)) {
        ++code;
    }
    return code;
}
