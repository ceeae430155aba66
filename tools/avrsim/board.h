// The emulated ATmega328P: the firmware, its UART behind a pseudo-terminal, its pins watched,
// its ADC inputs set, and its time held to the wall clock.
//
// simavr keeps to the wall clock only while the firmware sleeps, and then loosely: a firmware
// that spins runs several times too fast. The board keeps its own clock instead: a tick every
// millisecond of board time waits while the board is ahead of the wall clock, and a sleep of
// the firmware waits until its wake-up time. Both waits end early when bytes arrive, so that
// the firmware sees them at once.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "control.h"
#include "options.h"
#include "pin_events.h"
#include "uart_bridge.h"

struct avr_t;

class board {
  public:
    explicit board(const avrsim_options& options);
    board(const board&) = delete;
    board& operator=(const board&) = delete;
    ~board();

    bool load(std::string* error);
    // Runs until told to quit or the firmware crashes; false on a crash.
    bool run();
    void quit() { quitting_ = true; }

    double board_seconds() const;
    const uart_bridge& uart() const { return uart_; }
    double wall_seconds() const;

  private:
    static void on_sleep(avr_t* avr, std::uint64_t cycles);
    static std::uint64_t on_tick(avr_t* avr, std::uint64_t when, void* self);
    void set_adc(adc_setting setting);
    std::int64_t board_ns(std::uint64_t cycle) const;
    std::int64_t wall_ns() const;
    void wait_until(std::int64_t board_time_ns);
    void take_orders();

    avrsim_options options_;
    avr_t* avr_ = nullptr;
    uart_bridge uart_;
    pin_events pins_;
    control_input control_;
    std::chrono::steady_clock::time_point start_;
    bool quitting_ = false;
};

// SIGINT and SIGTERM end the run as "quit" does.
void end_run_on_signals();
bool run_ended_by_signal();
