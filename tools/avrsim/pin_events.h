// The level changes of the watched pins, as lines "MICROSECONDS PIN LEVEL" on standard output
// in the board's time. Written in batches: the board flushes them at each of its clock ticks
// and before it waits.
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
    explicit pin_events(std::vector<avr_pin> pins);
    bool attach(avr_t* avr, std::string* error);
    void flush();

  private:
    struct watched_pin {
        pin_events* events;
        avr_pin pin;
        int level;
    };
    static void on_change(avr_irq_t* irq, std::uint32_t value, void* pin);

    avr_t* avr_ = nullptr;
    std::vector<watched_pin> pins_;
    std::string pending_;
};
