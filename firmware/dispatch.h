// What the controller does with each request: motions go to the planner, levels to the servos,
// queries get their reply.
#pragma once

#include "firmware/planner.h"
#include "protocol/frame_codec.h"
#include "protocol/replies.h"

// Acts on one request at once (a motion is planned later: planner::plan_asked). True when it is
// a query, with its reply in `*reply`.
bool dispatch(planner& motion, protocol::message request, protocol::message* reply);
