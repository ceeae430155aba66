// The firmware's pins and geometry as robotsim needs them to read the board, taken from the
// firmware's own configuration header.
#pragma once

#include "board_outputs.h"

board_wiring firmware_wiring();

// The ADC inputs of the two batteries, and the voltage at such an input, in mV, for a battery
// reading in hundredths of a volt (behind the divider).
extern const int battery_channels[2];
unsigned battery_millivolts(int hundredths);
