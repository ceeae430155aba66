#include "firmware_wiring.h"

#include <algorithm>
#include <cmath>

// PROVISIONAL until firmware/config.h is in the tree.
board_wiring firmware_wiring() {
    return {"PD4", "PD5", "PD6", "PD7", "PB0", "PB1", "PB2", "OC1A", "OC1B", 50.0, 10.0, 1000, 10};
}

const int battery_channels[2] = {0, 1};

unsigned battery_millivolts(int hundredths) {
    return static_cast<unsigned>(std::lround(std::max(hundredths, 0) * 10.0 / 3.0));
}
