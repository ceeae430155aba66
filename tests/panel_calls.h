// The pin calls that open the push-button panel, in their order: the GPIO set-up, then decide,
// left and right as inputs, then each of them pulled up.
#pragma once

#include <vector>

#include "fake_platform.h"
#include "gpio_pins.h"

inline const std::vector<fake::pin_call> panel_open_calls{
    {fake::pin_op::setup, -1, 0},
    {fake::pin_op::mode, protocol::decide_pin, 0},
    {fake::pin_op::mode, protocol::left_pin, 0},
    {fake::pin_op::mode, protocol::right_pin, 0},
    {fake::pin_op::pull, protocol::decide_pin, 2},
    {fake::pin_op::pull, protocol::left_pin, 2},
    {fake::pin_op::pull, protocol::right_pin, 2},
};
