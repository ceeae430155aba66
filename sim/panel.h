// A panel: something that holds the push buttons and may type for the program (the scenario of
// --buttons, the keys of --keys). A panel is a loop part given a panel_port; it presses through
// the port and types through the program's console.
#pragma once

#include "buttons.h"
#include "console.h"
#include "loop.h"
#include "output.h"

// The gpio file's button bytes, with each change told to the outputs.
class button_port {
  public:
    button_port(int gpio_fd, run_output& out) : gpio_fd_(gpio_fd), out_(out) {}
    // From time t on the buttons of `held` are pressed and the others released.
    void hold(button_set held, double t);

  private:
    int gpio_fd_;
    run_output& out_;
};

struct panel_port {
    button_port& buttons;
    program_console& console;
    const sim_clock& clock;
};
