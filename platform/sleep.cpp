// The robot sleeps on the system's clock.
#include "platform.h"
#include "real_sleep.h"

void platform_sleep_us(unsigned int us) {
    real_sleep_us(us);
}
