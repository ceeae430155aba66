/*
 * Turns the firmware's pin and battery settings into the pin names and input levels the emulated
 * board takes.
 */
#include "board/firmware_pins.h"

#include <algorithm>
#include <cmath>

std::string pin_name(config::pin p) {
    return std::string{'P', p.port, static_cast<char>('0' + p.bit)};
}

unsigned battery_input_millivolts(int hundredths) {
    // A hundredth of a volt is 10 mV: 840 gives 8400 mV, then divided by the ratio.
    return static_cast<unsigned>(
        std::lround(std::max(hundredths, 0) * 10.0 / config::battery_divider_ratio));
}

std::vector<std::pair<std::string, int>> stop_switch_closed() {
    if (!config::stop_switch_fitted) {
        return {};
    }
    return {{pin_name(config::stop_switch), 0}};
}
