// The two battery inputs on the ADC, converted in turn every millisecond against AVcc, each
// reading the mean of its last conversions.
#pragma once

void battery_init();
