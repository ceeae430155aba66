// The firmware's pins and inputs as the emulated board knows them, from the firmware's own
// configuration header: shared by robotsim and the tests of the firmware.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "firmware/config.h"

// "PD2": a pin as avrsim names it.
std::string pin_name(config::pin p);

// The voltage in mV at a battery's ADC input for a reading in hundredths of a volt behind its
// divider; no input goes below GND.
unsigned battery_input_millivolts(int hundredths);

// The emergency stop switch closed, as on a robot at work: its input held low. Nothing when the
// firmware is built without one.
std::vector<std::pair<std::string, int>> stop_switch_closed();
