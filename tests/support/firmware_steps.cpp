#include "tests/support/firmware_steps.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "firmware/config.h"

namespace {

// To the nearest step, a half up, as the firmware counts them.
long nearest(int amount, std::uint64_t num, std::uint64_t den) {
    const std::uint64_t size = static_cast<std::uint64_t>(std::abs(amount));
    return static_cast<long>((size * num * 2 + den) / (2 * den));
}

}  // namespace

long firmware_steps_for_cm(int cm) {
    return nearest(cm, config::steps_per_cm_num, config::steps_per_cm_den);
}

long firmware_steps_for_degrees(int degrees) {
    return nearest(degrees, config::steps_per_degree_num, config::steps_per_degree_den);
}

unsigned firmware_battery_millivolts(int hundredths) {
    return static_cast<unsigned>(std::lround(hundredths * 10.0 / config::battery_divider_ratio));
}

namespace {

std::string port_pin(char port, int bit) {
    return std::string{'P', port, static_cast<char>('0' + bit)};
}

}  // namespace

const firmware_pin_names& firmware_pins() {
    static const firmware_pin_names names{
        port_pin('D', config::left_step_bit),     port_pin('D', config::left_dir_bit),
        port_pin('D', config::right_step_bit),    port_pin('D', config::right_dir_bit),
        port_pin('B', config::driver_enable_bit), port_pin('B', config::line_servo_bit),
        port_pin('B', config::marker_servo_bit)};
    return names;
}

const std::vector<pin_level>& firmware_rest_levels() {
    const firmware_pin_names& pins = firmware_pins();
    static const std::vector<pin_level> levels{
        {pins.enable, 1},    {pins.left_step, 0},  {pins.left_dir, 0},    {pins.right_step, 0},
        {pins.right_dir, 0}, {pins.line_servo, 0}, {pins.marker_servo, 0}};
    return levels;
}
