// What the controller does with each request: motions go to the planner, levels to the servos,
// queries get their reply.
#pragma once

#include "firmware/planner.h"
#include "protocol/frame_codec.h"
#include "protocol/request_codes.h"

// Acts on one request. True when it is a query, with its reply in `*reply`.
bool dispatch(planner& motion, protocol::message request, protocol::message* reply);
