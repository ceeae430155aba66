// For backends that take no hold of a pin: wiringPi itself, and the simulated header, which the
// program shares with the simulator by design. Every pin a program sets up is its own.
#include "platform/platform.h"

bool gpio_pins_ours() {
    return true;
}
