// The emulated ATmega328P: the firmware, its serial line, its pins watched, its ADC inputs set,
// and its clock, held to the wall clock or run as far as told.
//
// In real time, simavr keeps to the wall clock only while the firmware sleeps, and then loosely:
// a firmware that spins runs several times too fast. The board keeps its own clock instead: a
// tick every millisecond of board time waits while the board is ahead of the wall clock, and a
// sleep of the firmware waits until its wake-up time. Both waits end early when bytes or orders
// arrive, so that the firmware sees them at once. The serial line is a pseudo-terminal.
//
// In virtual time the board waits for orders and runs to the cycle each "run" asks for, as fast
// as it can; the serial line's bytes travel with the orders and events, each at its cycle, so
// that a run gives the same events whatever the machine's load. There the core can also be held
// for a while ("hold"): it runs no instruction and takes no interrupt, as in a loop with
// interrupts masked, while the timers, the UART, the ADC and the watchdog run on; or only its
// main program ("stall"): the interrupts are taken and run as usual, as with a main loop stuck
// in a loop of its own.
//
// A reset of the chip (the watchdog's) starts the firmware afresh as the chip does, and is told
// on the event stream with the reset flags the chip then holds in MCUSR. With a boot loader the
// firmware starts as optiboot starts it: MCUSR read and cleared, the watchdog off, and the flags
// passed on in r2 (--boot-loader, optiboot 4.6 and later) or nowhere (--stock-uno-boot-loader,
// the optiboot 4.4 a stock Uno ships). After a reset by the reset pin ("reset") the boot loader
// stays instead, waiting for a programmer, until its own watchdog resets the chip a second
// later: the core is held meanwhile (no programmer talks to it here).
//
// The watchdog with both its interrupt and its reset enabled interrupts at a time-out and resets
// the chip at the next one if the interrupt has not run by then (the datasheet: "If the
// interrupt is not executed before the next time-out, a System Reset will be applied").
// simavr's raises the interrupt again instead, and never resets while it waits; the board
// applies the chip's rule on top of it.
//
// The static RAM, which the chip leaves undefined at power-on, holds what --power-on-ram says;
// a reset leaves it as it was, as the chip does.
//
// Input pins can be held at a level from outside, as a switch to GND holds one: the level stays
// whatever the firmware writes to the port (its pull-up included) while the pin is an input.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "board_uart.h"
#include "control.h"
#include "events.h"
#include "options.h"
#include "pseudo_terminal.h"

struct avr_irq_t;
struct avr_t;
struct avr_watchdog_t;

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
    const board_uart& uart() const { return uart_; }
    double wall_seconds() const;

  private:
    static void on_sleep(avr_t* avr, std::uint64_t cycles);
    static std::uint64_t on_tick(avr_t* avr, std::uint64_t when, void* self);
    static std::uint64_t on_stop(avr_t* avr, std::uint64_t when, void* self);
    static void on_reset(avr_t* avr);
    static std::uint64_t on_reset_done(avr_t* avr, std::uint64_t when, void* self);
    static void on_reset_flags_write(avr_t* avr, std::uint16_t addr, std::uint8_t value,
                                     void* self);
    static void run_held(avr_t* avr);
    static void run_instructions_in_a_row(avr_t* avr);
    static void on_watchdog_interrupt(avr_irq_t* irq, std::uint32_t raised, void* self);
    static std::uint64_t on_watchdog_rescheduled(avr_t* avr, std::uint64_t when, void* self);
    static std::uint64_t on_watchdog_timeout(avr_t* avr, std::uint64_t when, void* self);
    static void reset_by_watchdog(avr_t* avr);
    static void reset_by_pin(avr_t* avr);
    void press_reset();
    bool watchdog_interrupt_waits() const;
    std::optional<std::uint64_t> watchdog_due() const;
    void write_io(std::uint16_t addr, std::uint8_t value);
    void hold(std::uint64_t cycles, bool interrupts_run);
    bool run_in_real_time();
    bool run_in_virtual_time();
    void run_to(std::uint64_t cycle, bool until_sent);
    bool crashed() const;
    void set_adc(adc_setting setting);
    void set_input(input_setting setting);
    void apply_inputs();
    void start_as_boot_loader_does();
    std::int64_t board_ns(std::uint64_t cycle) const;
    std::int64_t wall_ns() const;
    bool wait_until(std::int64_t board_time_ns);
    void take_input(std::uint64_t cycle);
    void take_orders();

    avrsim_options options_;
    avr_t* avr_ = nullptr;
    event_stream events_;
    pin_watch pins_;
    board_uart uart_;
    std::optional<pseudo_terminal> pty_;  // real time only
    control_input control_;
    std::chrono::steady_clock::time_point start_;
    bool until_sent_ = false;    // the run under way stops at the end of what the board sends
    std::uint64_t run_end_ = 0;  // where the run under way stops
    std::uint64_t held_until_ = 0;
    bool held_takes_interrupts_ = false;  // a stall of the main program, not a hold
    avr_watchdog_t* watchdog_ = nullptr;  // simavr's
    void (*core_run_)(avr_t*) = nullptr;  // simavr's step of the core
    void (*mcu_reset_)(avr_t*) = nullptr;
    std::uint8_t reset_flags_ = 0;  // MCUSR as the firmware or the last reset left it
    bool pin_reset_ = false;        // the reset under way is the reset pin's
    std::uint64_t reset_cycle_ = 0;
    bool quitting_ = false;
};

// SIGINT and SIGTERM end the run as "quit" does.
void end_run_on_signals();
bool run_ended_by_signal();
