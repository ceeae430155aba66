/*
 * Holds the calling thread for 3 s after the request.
 */
#include "marker.h"

#include "platform.h"
#include "request.h"

void marker_set() {
    request_set_marker(95);
    platform_sleep_us(3'000'000);
}
