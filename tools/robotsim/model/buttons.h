// The three push buttons as the simulated GPIO header shows them (platform/sim_folder.h): the
// level of each button's pin (gpio_pins.h), low while a button is pressed and high while released.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct button_set {
    bool decide = false;  // true while pressed
    bool left = false;
    bool right = false;
    friend bool operator==(const button_set&, const button_set&) = default;
};

// From `at` seconds after the start, the buttons of `held` are pressed and all others released.
struct button_step {
    double at;
    button_set held;
};

// "1.0:decide 2.5:none 3.0:decide+right": steps apart by spaces, each a time in seconds, a colon
// and the buttons held, joined by '+', from decide, left, right, all and none. Steps are taken in
// the order of their times. Nothing when the text does not read so.
std::optional<std::vector<button_step>> parse_buttons(std::string_view scenario);

// "decide+right", or "none".
std::string button_names(button_set held);

// Writes the three levels into the gpio file; false when the write fails.
bool write_buttons(int gpio_fd, button_set held);
