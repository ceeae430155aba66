// The serial line between the Raspberry Pi and the motor controller.
#pragma once

#include <stdint.h>

namespace protocol {

constexpr uint32_t baud = 115200;

// How long after a query the Pi reads its reply: the controller answers within it, and a reply
// that comes later is taken by a later query, or by none.
constexpr uint32_t reply_window_us = 50000;

}  // namespace protocol
