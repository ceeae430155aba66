// The codes a request carries in its code word, and which of them ask for a reply. Codes 7 to 9
// and all others are not used.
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
