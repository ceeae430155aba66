/*
 * Sets the line tool's level through request_set_line, keeping no state.
 */
#include "autocourse/line.h"

#include "lib/request.h"

void line_start() {
    request_set_line(50);
}

void line_stop() {
    request_set_line(0);
}
