// robotsim's command line: robotsim [OPTIONS] [--] PROGRAM [ARG...]
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/buttons.h"
#include "model/controller.h"
#include "model/faults.h"

struct robotsim_options {
    controller_config controller;
    fault_config faults;
    std::optional<double> unplug_at;  // s
    std::vector<button_step> buttons;
    bool keys = false;
    bool view = false;          // serve the live page
    bool virtual_time = false;  // the run's time is robotsim's own (clock.h)
    int port = 8080;
    std::string svg_file;  // robotsim-<program>.svg unless given
    std::string trace_file;
    std::string firmware;  // the firmware's .elf on the emulated board instead of the model
    std::vector<std::string> command;
};

struct parsed_options {
    std::optional<robotsim_options> options;  // nothing after --help or an error
    bool help = false;
    std::string error;
};

parsed_options parse_options(int argc, const char* const* argv);

extern const char* const usage_text;
