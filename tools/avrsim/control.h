// Orders on standard input, one per line: "adc CH MV" sets ADC input CH to MV millivolts,
// "quit" ends the run, as does the end of the input.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <functional>
#include <string>

#include "options.h"

class control_input {
  public:
    control_input(std::function<void(adc_setting)> set_adc, std::function<void()> quit)
        : set_adc_(std::move(set_adc)), quit_(std::move(quit)) {}
    // One read of what is there, once poll() has said so (standard input is left blocking:
    // it may be a terminal shared with the shell); acts on every whole line.
    void read_from(int fd);
    void take(const std::string& line);

  private:
    std::function<void(adc_setting)> set_adc_;
    std::function<void()> quit_;
    std::string partial_;
};
