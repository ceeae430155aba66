/*
 * Turns one typed character at a time into a key_effect for the caller to carry out. The panel
 * does no input or output itself: it remembers the buttons held and the line typed so far, and
 * reports what changed. A key is tried as a button key first, then as part of a line.
 */
#include "keys.h"

namespace {

constexpr char ctrl_d = 0x04;
constexpr char backspace = 0x08;
constexpr char del = 0x7F;

// Takes the held set by value: a, s and d flip one member of that copy, while the other keys build
// a fixed set and ignore what was held. With left held, 's' gives decide and left, the same as
// 'e'. No value means "not a button key", which differs from the empty set that space returns.
std::optional<button_set> buttons_for(char key, button_set held) {
    switch (key) {
        case 'a':
            held.left = !held.left;
            return held;
        case 's':
            held.decide = !held.decide;
            return held;
        case 'd':
            held.right = !held.right;
            return held;
        case 'w':
            return button_set{true, false, false};
        case 'x':
            return button_set{true, false, true};
        case 'e':
            return button_set{true, true, false};
        case 'q':
            return button_set{true, true, true};
        case ' ':
            return button_set{};
        default:
            return std::nullopt;
    }
}

}  // namespace

const char* const key_help =
    "keys: a/s/d press or release left/decide/right; w decide, x decide+right, e decide+left,\n"
    "      q all three, space releases all; digits, '-' and Enter answer the prompts;\n"
    "      Ctrl-D ends the program's input, Ctrl-C stops it.\n";

// The echoes are built as strings rather than assigned from literals: at -O3, GCC 12 warns
// falsely (-Wrestrict) about the assignment from a literal.
key_effect key_panel::press(char key) {
    key_effect effect;
    if (const auto held = buttons_for(key, held_)) {
        held_ = *held;
        effect.held = held_;
    } else if ((key >= '0' && key <= '9') || key == '-') {
        line_ += key;
        // An echo is needed because the panel reports what the terminal is to show for each key.
        effect.echo = std::string(1, key);
    } else if ((key == backspace || key == del) && !line_.empty()) {
        line_.pop_back();
        // Steps back, overwrites the character with a blank and steps back again. On an empty line
        // the condition fails, so the prompt is not eaten.
        effect.echo = std::string("\b \b");
    } else if (key == '\n' || key == '\r') {
        effect.to_program = line_ + "\n";
        effect.echo = std::string("\n");
        line_.clear();
    } else if (key == ctrl_d) {
        // Unlike Enter this adds no line end, so a half-typed "12" reaches the program as just
        // those two characters before its input ends.
        effect.to_program = line_;
        effect.end_of_input = true;
        line_.clear();
    }
    return effect;
}
