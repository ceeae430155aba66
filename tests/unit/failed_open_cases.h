// The ways a program that opens the link first and then the panel (benchcheck, buttondrive)
// fails to start: what it prints and which pin calls it makes before it ends with -1.
#pragma once

#include <string>
#include <vector>

#include "fake_platform.h"

struct failed_open_case {
    const char* name;
    int open_result;
    int setup_result;
    std::vector<std::string> lines;
    std::vector<fake::pin_call> pin_calls;
};

inline const failed_open_case link_then_panel_failures[] = {
    {"link, before the panel is opened", -1, 0, {"failed to open Arduino"}, {}},
    {"panel",
     fake::serial_fd,
     -1,
     {"Arduino opened", "failed to open GPIO"},
     {{fake::pin_op::setup, -1, -1}}},
};
