#include "firmware_pins.h"

#include <algorithm>
#include <cmath>

std::string pin_name(config::pin p) {
    return std::string{'P', p.port, static_cast<char>('0' + p.bit)};
}

// Timer1's compare outputs drive the servos.
board_wiring firmware_wiring() {
    return {pin_name(config::left_step),
            pin_name(config::left_dir),
            pin_name(config::right_step),
            pin_name(config::right_dir),
            pin_name(config::driver_enable),
            pin_name(config::line_servo),
            pin_name(config::marker_servo),
            "OC1A",
            "OC1B",
            config::steps_per_cm,
            config::steps_per_degree,
            config::servo_min_pulse_us,
            config::servo_us_per_level,
            config::cpu_hz / 1'000'000};
}

unsigned battery_input_millivolts(int hundredths) {
    return static_cast<unsigned>(
        std::lround(std::max(hundredths, 0) * 10.0 / config::battery_divider_ratio));
}

std::vector<std::pair<std::string, int>> stop_switch_closed() {
    if (!config::stop_switch_fitted) {
        return {};
    }
    return {{pin_name(config::stop_switch), 0}};
}
