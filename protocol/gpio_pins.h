// The Raspberry Pi's GPIO header as the robot is wired, in BCM numbering. The three push buttons
// pull their pin to ground, with the pin's pull-up on.
#pragma once

namespace protocol {

constexpr int decide_pin = 12;
constexpr int left_pin = 25;
constexpr int right_pin = 26;

constexpr int pressed_level = 0;
constexpr int released_level = 1;

// The output that the bench test switches on and off.
constexpr int bench_output_pin = 18;

}  // namespace protocol
