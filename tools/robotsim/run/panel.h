// The panels: what holds the push buttons and may type for the program. A panel is a loop part
// given a panel_port; it presses through the port and types through the program's console.
//   --buttons  a scenario, each step pressed at its time
//   --keys     keys typed on the terminal of robotsim's standard input (key_panel below)
//   otherwise  a terminal on robotsim's standard input, passed on to the program line by line
// The page of --view is a panel too (live_page.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/buttons.h"
#include "run/console.h"
#include "run/loop.h"
#include "run/output.h"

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

// The panel of --buttons: each step of the scenario pressed at its time.
std::unique_ptr<loop_part> make_scenario_panel(std::vector<button_step> steps,
                                               const panel_port& port);
// The panel of --keys, on the terminal of robotsim's standard input; nothing when standard input
// is no terminal.
std::unique_ptr<loop_part> open_keys_panel(const panel_port& port);
// A terminal on robotsim's standard input, passed on to the program line by line: the program
// runs out of the terminal's foreground group and cannot read the terminal itself.
std::unique_ptr<loop_part> make_stdin_relay(program_console& console);

// What the keys of --keys do. A terminal tells when a key goes down but never when it comes up,
// so a key changes what is held until another key changes it again:
//   a, s, d   press or release left, decide, right (one button each, any combination)
//   w         decide alone (buttondrive: forward)     x   decide and right (back)
//   e         decide and left (line tool on)          q   all three (new speeds)
//   space     release every button
// Digits and '-' build a line for the program's prompts; Backspace edits it, Enter sends it,
// Ctrl-D ends the program's input.
struct key_effect {
    std::optional<button_set> held;  // the buttons now held, when the key changed them
    std::string to_program;          // a whole line for the program's standard input
    std::string echo;                // what the terminal shows for the key
    bool end_of_input = false;
};

class key_panel {
  public:
    key_effect press(char key);

  private:
    button_set held_;
    std::string line_;
};

extern const char* const key_help;
