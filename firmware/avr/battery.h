// The two battery inputs on the ADC, read on demand against AVcc.
#pragma once

void battery_init();
