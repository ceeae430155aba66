// What the controller does with each request: motions go to the planner, levels to the servos,
// queries get their reply.
#pragma once

#include "frame.h"
#include "planner.h"

namespace command {
constexpr int16_t stop = 1;
constexpr int16_t straight = 2;
constexpr int16_t turn = 3;
constexpr int16_t marker = 4;
constexpr int16_t line_tool = 5;
constexpr int16_t arc = 6;
constexpr int16_t run_mode = 10;
constexpr int16_t distance = 11;
constexpr int16_t battery = 12;
}  // namespace command

// Acts on one request. True when it is a query, with its reply in `*reply`.
bool dispatch(planner& motion, message request, message* reply);
