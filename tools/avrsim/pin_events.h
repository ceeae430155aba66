// The level changes of the watched pins, as lines "MICROSECONDS PIN LEVEL" on standard output
// in the board's time. Written in batches: the board flushes them at each of its clock ticks
// and before it waits.
//
// Timer1's compare outputs as well, "MICROSECONDS OC1A WIDTH" with the high time of each
// period in microseconds, whenever the firmware writes the compare register: simavr 1.6 draws
// the OC1A/OC1B pin waveforms from the compare values in force when the timer was set up and
// leaves out later writes, so for servo pulses from the hardware timer the pins alone would
// keep showing the first width.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

struct avr_t;
struct avr_irq_t;

class pin_events {
  public:
    // Ports B-D, or the timer's 'T' with bit 0 for OC1A, 1 for OC1B.
    explicit pin_events(std::vector<avr_pin> pins);
    bool attach(avr_t* avr, std::string* error);
    void flush();

  private:
    struct watched_pin {
        pin_events* events;
        avr_pin pin;
        int level;
    };
    struct compare_output {
        pin_events* events;
        char channel;  // 'A' or 'B'
    };
    static void on_change(avr_irq_t* irq, std::uint32_t value, void* pin);
    static void on_compare(avr_irq_t* irq, std::uint32_t value, void* output);
    void add(std::uint64_t cycle, const char* name, long value);

    avr_t* avr_ = nullptr;
    std::vector<watched_pin> pins_;
    std::vector<compare_output> compare_outputs_;
    std::string pending_;
};
