#include "firmware_wiring.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "config.h"

namespace {

std::string port_pin(char port, int bit) {
    return std::string{'P', port, static_cast<char>('0' + bit)};
}

}  // namespace

// The step and direction pins are on port D, the enable and the servos on port B; Timer1's
// compare outputs drive the servos.
board_wiring firmware_wiring() {
    return {port_pin('D', config::left_step_bit),
            port_pin('D', config::left_dir_bit),
            port_pin('D', config::right_step_bit),
            port_pin('D', config::right_dir_bit),
            port_pin('B', config::driver_enable_bit),
            port_pin('B', config::line_servo_bit),
            port_pin('B', config::marker_servo_bit),
            "OC1A",
            "OC1B",
            config::steps_per_cm,
            config::steps_per_degree,
            config::servo_min_pulse_us,
            config::servo_us_per_level,
            config::cpu_hz / 1'000'000};
}

const int battery_channels[2] = {config::battery_channels[0], config::battery_channels[1]};

unsigned battery_millivolts(int hundredths) {
    return static_cast<unsigned>(
        std::lround(std::max(hundredths, 0) * 10.0 / config::battery_divider_ratio));
}
