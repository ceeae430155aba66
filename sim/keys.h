// The interactive panel: keys typed on the terminal hold the buttons. A terminal tells when a key
// goes down but never when it comes up, so a key changes what is held until another key changes
// it again:
//   a, s, d   press or release left, decide, right (one button each, any combination)
//   w         decide alone (buttondrive: forward)     x   decide and right (back)
//   e         decide and left (line tool on)          q   all three (new speeds)
//   space     release every button
// Digits and '-' build a line for the program's prompts; Backspace edits it, Enter sends it,
// Ctrl-D ends the program's input.
#pragma once

#include <optional>
#include <string>

#include "buttons.h"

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
