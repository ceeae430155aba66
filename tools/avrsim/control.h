// Orders on standard input, one per line:
//   "adc CH MV"   ADC input CH reads MV millivolts from now on
//   "input PIN L" input PIN is held at level L (0 or 1) from outside from now on
//   "reset"       the reset pin pulled low for a moment: the chip resets, with EXTRF
//   "quit"        ends the run, as does the end of the input
// and in virtual time, where the board runs only as far as it is told:
//   "run CYCLE"   runs the board until its clock reaches CYCLE, then says "ran CYCLE" with the
//                 cycle it stopped at (the end of the instruction under way)
//   "answer CYCLE" runs as "run" does, but stops early once the board has sent bytes and its
//                 transmitter is idle again: at the end of a reply
//   "rx HH HH.."  the peer sends these bytes (hexadecimal) from the cycle last run to, one after
//                 another at the line's byte time
//   "rxfe HH HH.." as "rx", each byte with its stop bit low: a framing error, as noise makes it
//   "hold CYCLES" the core runs no instruction and takes no interrupt for the next CYCLES cycles
//                 the board runs, as in a loop with interrupts masked, while the timers, the UART
//                 and the watchdog run on: the firmware falls behind the line, or misses the
//                 watchdog; a reset ends the hold
//   "stall CYCLES" as "hold", but the interrupts are taken and run as usual: only the main
//                 program stands still, as in a loop of its own with interrupts on
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

struct board_orders {
    std::function<void(adc_setting)> set_adc;
    std::function<void(input_setting)> set_input;
    std::function<void()> quit;
    std::function<void()> reset_pin;
    // Virtual time only; empty in real time, where these are no orders.
    std::function<void(std::uint64_t cycle, bool until_sent)> run_to;
    std::function<void(const std::vector<std::uint8_t>& bytes, bool stop_bit_low)> receive;
    std::function<void(std::uint64_t cycles, bool interrupts_run)> hold;
};

class control_input {
  public:
    explicit control_input(board_orders orders) : orders_(std::move(orders)) {}
    // One read of what is there (standard input is left blocking: it may be a terminal shared
    // with the shell); acts on every whole line.
    void read_from(int fd);
    void take(const std::string& line);

  private:
    board_orders orders_;
    std::string partial_;
};
