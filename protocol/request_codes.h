// The codes a request carries in its code word, each once in one table with its name and whether
// it asks for a reply; which codes are known, which are queries and the names the trace shows all
// come from the table. All other codes are not used: a controller ignores them.
//
// A new request: its code in the enum and a row in the table here; for a query, its reply's
// builder and reader in replies.h, its case in the firmware's dispatch (firmware/dispatch.cpp)
// and in robotsim's model (tools/robotsim/model/controller.cpp). The trace names it from the
// table and shows its reply's words.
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

struct request_kind {
    int16_t code;
    const char* name;  // as the trace shows it
    bool query;        // answered with one frame; every other request with none
};

constexpr request_kind request_kinds[] = {
    {request_stop, "stop", false},
    {request_straight, "straight", false},
    {request_turn, "turn", false},
    {request_marker, "marker", false},
    {request_line, "line", false},
    {request_arc, "arc", false},
    {request_runmode_query, "run-mode?", true},
    {request_dist_query, "distance?", true},
    {request_batt_query, "battery?", true},
};

constexpr int request_kind_count = int(sizeof request_kinds / sizeof request_kinds[0]);

// The table's row for `code`; -1 for a code no request carries. (An index rather than a pointer:
// avr-gcc 5.4 cannot compare a pointer into the table in a constant expression.)
constexpr int request_row(int code) {
    for (int i = 0; i < request_kind_count; ++i) {
        if (request_kinds[i].code == code) {
            return i;
        }
    }
    return -1;
}

constexpr bool request_is_known(int code) {
    return request_row(code) >= 0;
}

constexpr bool request_is_query(int code) {
    return request_is_known(code) && request_kinds[request_row(code)].query;
}

// The name of a known code; "" for any other.
constexpr const char* request_name(int code) {
    return request_is_known(code) ? request_kinds[request_row(code)].name : "";
}

// The first code from `code` upwards that no request carries, for whoever must send one.
constexpr int16_t unused_code_from(int16_t code) {
    while (request_is_known(code)) {
        ++code;
    }
    return code;
}

static_assert(request_is_query(request_batt_query) && !request_is_query(request_stop),
              "queries from the table");
static_assert(unused_code_from(request_arc) == 7, "the first code after the arc's is free");
