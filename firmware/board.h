// What the command dispatch needs of the board. The firmware's avr/ modules provide it; the host
// tests provide a stand-in.
#pragma once

#include <stdint.h>

enum class servo_output : uint8_t { line_tool, marker };

void board_set_servo_level(servo_output which, uint8_t level);
// The ADC counts of battery 0 or 1, read now.
uint16_t board_read_battery(uint8_t battery);

// Keeps the step tick out while the planner is read or changed.
class interrupt_lock {
  public:
    interrupt_lock();
    ~interrupt_lock();
    interrupt_lock(const interrupt_lock&) = delete;
    interrupt_lock& operator=(const interrupt_lock&) = delete;

  private:
    uint8_t saved_;
};
