// What the command dispatch needs of the board. The firmware's avr/ modules provide it; the host
// tests provide a stand-in.
#pragma once

#include <stdint.h>

enum class servo_output : uint8_t { line_tool, marker };

void board_set_servo_level(servo_output which, uint8_t level);
// The ADC counts of battery 0 or 1: the mean of the last config::battery_samples conversions.
uint16_t board_read_battery(uint8_t battery);

// The steps each wheel has made (signed, forwards positive) since the counts were last taken;
// taking them starts the counts afresh at 0 for a new motion.
struct wheel_counts {
    int32_t left;
    int32_t right;
};
wheel_counts board_take_steps();
// Drops the segments queued after the one each wheel has under way and the one after that, and
// sets the planner's wheels back to where those end, so that a new motion or a stop takes over
// from there.
void board_replan();
// The left wheel's steps since the counts were last taken.
int32_t board_left_steps();

// The emergency stop holds: motions and tool levels are refused.
bool board_stopped();

// What reset the board last: the MCUSR bits the chip set (1 power-on, 2 reset pin, 4 brown-out,
// 8 watchdog), read and cleared at start or passed on by the boot loader; 0 when unknown.
uint8_t board_reset_cause();
