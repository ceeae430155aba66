/*
 * Reads a button scenario from text into timed steps, names a set of held buttons, and writes a
 * set out as pin levels. Parsing is all or nothing: one bad step, time or name refuses the whole
 * scenario. Each step states the full set held, so nothing carries over from the step before it.
 */
#include "model/buttons.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "platform/sim_folder.h"
#include "protocol/gpio_pins.h"

namespace {

// Adds to what is already held, so "none" clears nothing: "left+none" still holds left.
bool add_button(std::string_view name, button_set* held) {
    if (name == "decide") {
        held->decide = true;
    } else if (name == "left") {
        held->left = true;
    } else if (name == "right") {
        held->right = true;
    } else if (name == "all") {
        *held = {true, true, true};
    } else if (name != "none") {
        return false;
    }
    return true;
}

std::optional<button_step> parse_step(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        return std::nullopt;
    }
    double at = 0;
    const char* end = text.data() + colon;
    const auto [stop, error] = std::from_chars(text.data(), end, at);
    // The number must reach right up to the colon, so "1.0x:left" is refused; from_chars also
    // reads "inf" and "nan", which isfinite turns away.
    if (error != std::errc{} || stop != end || !std::isfinite(at) || at < 0) {
        return std::nullopt;
    }
    button_step step{at, {}};
    std::string_view names = text.substr(colon + 1);
    while (true) {
        const std::size_t plus = names.find('+');
        // Without a '+', the npos length takes the rest of the text. After a trailing '+', as in
        // "left+", the next name is empty and add_button refuses it.
        if (!add_button(names.substr(0, plus), &step.held)) {
            return std::nullopt;
        }
        if (plus == std::string_view::npos) {
            return step;
        }
        names.remove_prefix(plus + 1);
    }
}

}  // namespace

std::optional<std::vector<button_step>> parse_buttons(std::string_view scenario) {
    std::vector<button_step> steps;
    while (true) {
        const std::size_t start = scenario.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        scenario.remove_prefix(start);
        const std::size_t space = scenario.find(' ');
        const auto step = parse_step(scenario.substr(0, space));
        if (!step) {
            return std::nullopt;
        }
        steps.push_back(*step);
        scenario.remove_prefix(space == std::string_view::npos ? scenario.size() : space);
    }
    // Stable, so steps with equal times keep the order they were written in.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const button_step& a, const button_step& b) { return a.at < b.at; });
    return steps;
}

std::string button_names(button_set held) {
    std::string names;
    const auto add = [&names](bool pressed, const char* name) {
        if (pressed) {
            names += names.empty() ? name : std::string("+") + name;
        }
    };
    add(held.decide, "decide");
    add(held.left, "left");
    add(held.right, "right");
    return names.empty() ? "none" : names;
}

bool write_buttons(int gpio_fd, button_set held) {
    const std::pair<int, bool> levels[] = {{protocol::decide_pin, held.decide},
                                           {protocol::left_pin, held.left},
                                           {protocol::right_pin, held.right}};
    for (const auto& [pin, pressed] : levels) {
        const char level =
            sim_folder::level_byte(pressed ? protocol::pressed_level : protocol::released_level);
        // Each pin's level is the one byte at the offset of its number. A failed write returns at
        // once, with the pins before it already changed.
        if (pwrite(gpio_fd, &level, 1, pin) != 1) {
            return false;
        }
    }
    return true;
}
