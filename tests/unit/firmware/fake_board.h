// The board as the firmware's dispatch sees it, in memory: the servo levels last set and the ADC
// counts the batteries read.
#pragma once

#include <cstdint>

struct fake_board_state {
    int line_tool_level = -1;  // -1: never set
    int marker_level = -1;
    std::uint16_t battery_counts[2] = {0, 0};
};

extern fake_board_state fake_board;
