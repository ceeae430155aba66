// avrsim's event stream on standard output: one line per event, "CYCLE WHAT VALUE", at the
// board's cycle (16 MHz, counted from its power-up; a reset of the chip does not restart it).
// Written in batches: the board flushes them at each of its clock ticks and before it waits, or
// in virtual time at the end of each run.
//
// A reset of the chip (the watchdog's) gives "CYCLE RESET FLAGS", the reset flags the chip set
// in MCUSR (which the firmware finds in r2 with --boot-loader); each watched pin's next level is
// told after it, as after power-up.
//
// The watched pins give "CYCLE PD4 LEVEL" at each change of level. Timer1's compare outputs give
// "CYCLE OC1A WIDTH" with the high time of each period in microseconds, whenever the firmware
// writes the compare register: simavr 1.6 draws the OC1A/OC1B pin waveforms from the compare
// values in force when the timer was set up and leaves out later writes, so for servo pulses
// from the hardware timer the pins alone would keep showing the first width.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

struct avr_t;
struct avr_irq_t;

class event_stream {
  public:
    void add(std::uint64_t cycle, std::string_view what, long value);
    void add_line(std::string_view line);
    void flush();

  private:
    std::string pending_;
};

class pin_watch {
  public:
    // Ports B-D, or the timer's 'T' with bit 0 for OC1A, 1 for OC1B.
    pin_watch(std::vector<avr_pin> pins, event_stream& events);
    bool attach(avr_t* avr, std::string* error);
    // After a reset, every pin is an input: the next level the firmware drives is told, whatever
    // the pin showed before.
    void forget_levels();

  private:
    struct watched_pin {
        pin_watch* watch;
        avr_pin pin;
        int level;
        avr_irq_t* irq;
    };
    struct compare_output {
        pin_watch* watch;
        char channel;  // 'A' or 'B'
    };
    static void on_change(avr_irq_t* irq, std::uint32_t value, void* pin);
    static void on_compare(avr_irq_t* irq, std::uint32_t value, void* output);

    event_stream& events_;
    avr_t* avr_ = nullptr;
    std::vector<watched_pin> pins_;
    std::vector<compare_output> compare_outputs_;
};
