// What the firmware makes of a request, from its configuration header: the steps of a straight
// run or a turn, and the voltage at a battery's ADC input.
#pragma once

long firmware_steps_for_cm(int cm);
long firmware_steps_for_degrees(int degrees);
// The ADC input's voltage in mV for a battery reading in hundredths of a volt.
unsigned firmware_battery_millivolts(int hundredths);
