#include "fake_board.h"

#include "board.h"

fake_board_state fake_board;

void board_set_servo_level(servo_output which, std::uint8_t level) {
    (which == servo_output::line_tool ? fake_board.line_tool_level : fake_board.marker_level) =
        level;
}

std::uint16_t board_read_battery(std::uint8_t battery) {
    return fake_board.battery_counts[battery];
}

// The tests run the tick and the requests on one thread.
interrupt_lock::interrupt_lock() : saved_(0) {}
interrupt_lock::~interrupt_lock() = default;
