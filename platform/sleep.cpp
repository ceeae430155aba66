// The robot sleeps on the system's clock.
#include "platform/platform.h"
#include "platform/real_sleep.h"

void platform_sleep_us(unsigned int us) {
    real_sleep_us(us);
}
