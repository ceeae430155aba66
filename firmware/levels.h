// The conversions between what the frames carry and what the board's outputs and inputs hold.
#pragma once

#include <stdint.h>

#include "firmware/config.h"

// A tool level as asked, held to 0..100.
constexpr uint8_t servo_level(int16_t asked) {
    return asked < 0                         ? 0
           : asked > config::servo_max_level ? config::servo_max_level
                                             : uint8_t(asked);
}

constexpr uint16_t servo_pulse_us(uint8_t level) {
    return uint16_t(config::servo_min_pulse_us + config::servo_us_per_level * level);
}

// A battery's voltage in hundredths of a volt from the ADC counts at its divider's tap.
constexpr int16_t battery_hundredths(uint16_t counts) {
    return int16_t((uint32_t(counts) * config::adc_reference_mv * config::battery_divider_ratio +
                    config::adc_counts * 5) /
                   (config::adc_counts * 10));
}

static_assert(servo_pulse_us(servo_level(-5)) == 1000, "level 0 is the shortest pulse");
static_assert(servo_pulse_us(servo_level(250)) == 2000, "level 100 is the longest pulse");
static_assert(battery_hundredths(1023) == 1499, "full scale is 15 V behind a 3:1 divider");
