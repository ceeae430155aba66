// The pin calls that open the push-button panel, in their order: the GPIO set-up, then decide (12),
// left (25) and right (26) as inputs, then each of them pulled up.
#pragma once

#include <vector>

#include "fake_platform.h"

inline const std::vector<fake::pin_call> panel_open_calls{
    {fake::pin_op::setup, -1, 0}, {fake::pin_op::mode, 12, 0}, {fake::pin_op::mode, 25, 0},
    {fake::pin_op::mode, 26, 0},  {fake::pin_op::pull, 12, 2}, {fake::pin_op::pull, 25, 2},
    {fake::pin_op::pull, 26, 2},
};
