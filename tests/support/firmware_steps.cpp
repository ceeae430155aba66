/*
 * Turns distances and angles into step counts with the ratios of the firmware's configuration, and
 * gives the board's pin names and reset levels from tables built once, on first use.
 */
#include "tests/support/firmware_steps.h"

#include <cstdint>
#include <cstdlib>

#include "firmware/config.h"

namespace {

// To the nearest step, a half up, as the firmware counts them.
long nearest(int amount, std::uint64_t num, std::uint64_t den) {
    // The sign is dropped, so a move back or a turn the other way gives the same count.
    const std::uint64_t size = static_cast<std::uint64_t>(std::abs(amount));
    // Adding half the divisor rounds in whole numbers: 3 at 5/2 steps is 7.5, and (30 + 2) / 4
    // gives 8.
    return static_cast<long>((size * num * 2 + den) / (2 * den));
}

}  // namespace

long firmware_steps_for_cm(int cm) {
    return nearest(cm, config::steps_per_cm_num, config::steps_per_cm_den);
}

long firmware_steps_for_degrees(int degrees) {
    return nearest(degrees, config::steps_per_degree_num, config::steps_per_degree_den);
}

const firmware_pin_names& firmware_pins() {
    static const firmware_pin_names names{
        pin_name(config::left_step),     pin_name(config::left_dir),
        pin_name(config::right_step),    pin_name(config::right_dir),
        pin_name(config::driver_enable), pin_name(config::line_servo),
        pin_name(config::marker_servo),  pin_name(config::stop_switch)};
    return names;
}

const std::vector<pin_level>& firmware_rest_levels() {
    const firmware_pin_names& pins = firmware_pins();
    static const std::vector<pin_level> levels{
        {pins.enable, 1},    {pins.left_step, 0},  {pins.left_dir, 0},    {pins.right_step, 0},
        {pins.right_dir, 0}, {pins.line_servo, 0}, {pins.marker_servo, 0}};
    return levels;
}
