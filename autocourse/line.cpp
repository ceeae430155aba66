/*
 * Sends the line tool one of two fixed levels.
 */
#include "line.h"

#include "request.h"

void line_start() {
    request_set_line(50);
}

void line_stop() {
    request_set_line(0);
}
