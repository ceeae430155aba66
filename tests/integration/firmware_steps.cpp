/*
 * Turns centimetres, degrees and hundredths of a volt into the firmware's whole steps and
 * millivolts, rounded to the nearest.
 */
#include "firmware_steps.h"

#include <cmath>

#include "config.h"

long firmware_steps_for_cm(int cm) {
    return std::lround(cm * STEPS_PER_CM_GUESS);
}

long firmware_steps_for_degrees(int degrees) {
    return std::lround(degrees * STEPS_PER_DEG_GUESS);
}

unsigned firmware_battery_millivolts(int hundredths) {
    return static_cast<unsigned>(std::lround(hundredths * 10.0 / DIVIDER_GUESS));
}
