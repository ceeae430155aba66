/*
 * Requests marker level 95, then blocks the caller for 3 s.
 */
#include "autocourse/marker.h"

#include "lib/request.h"
#include "platform/platform.h"

void marker_set() {
    request_set_marker(95);
    platform_sleep_us(3'000'000);
}
