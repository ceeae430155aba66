/*
 * Reads a line's state into a short text, and holds a line for a test, both through libgpiod. Each
 * call or holder opens its own chip handle by name and closes it again; failures to open, find or
 * request surface as std::runtime_error.
 */
#include "tests/gpiosim/line_view.h"

#include <gpiod.h>

#include <stdexcept>

namespace {

gpiod_chip* open_chip(const std::string& chip) {
    gpiod_chip* handle = gpiod_chip_open_by_name(chip.c_str());
    if (handle == nullptr) {
        throw std::runtime_error("cannot open " + chip);
    }
    return handle;
}

// Closes the chip before throwing, so callers need no clean-up of their own; after a throw their
// handle is no longer valid.
gpiod_line* line_of(gpiod_chip* chip, unsigned line) {
    gpiod_line* handle = gpiod_chip_get_line(chip, line);
    if (handle == nullptr) {
        gpiod_chip_close(chip);
        throw std::runtime_error("no line " + std::to_string(line));
    }
    return handle;
}

std::string bias_name(int bias) {
    switch (bias) {
        case GPIOD_LINE_BIAS_PULL_UP:
            return "pull-up";
        case GPIOD_LINE_BIAS_PULL_DOWN:
            return "pull-down";
        case GPIOD_LINE_BIAS_DISABLE:
            return "bias-off";
        default:
            return "as-is";
    }
}

}  // namespace

std::string line_view(const std::string& chip, unsigned line) {
    gpiod_chip* handle = open_chip(chip);
    gpiod_line* info = line_of(handle, line);
    std::string view;
    if (!gpiod_line_is_used(info)) {
        view = "unused";
    } else {
        const char* consumer = gpiod_line_consumer(info);
        view = consumer == nullptr ? "(no name)" : consumer;
        if (gpiod_line_direction(info) == GPIOD_LINE_DIRECTION_OUTPUT) {
            view += " output";
        } else {
            view += " input " + bias_name(gpiod_line_bias(info));
        }
        if (gpiod_line_active_state(info) == GPIOD_LINE_ACTIVE_STATE_LOW) {
            view += " active-low";
        }
    }
    // The line and its consumer string belong to the chip handle, so the text is built in full
    // before the close.
    gpiod_chip_close(handle);
    return view;
}

line_holder::line_holder(const std::string& chip, unsigned line, const char* consumer)
    : chip_(open_chip(chip)) {
    if (gpiod_line_request_input(line_of(chip_, line), consumer) != 0) {
        // A constructor that throws never gets its destructor run, so the handle is closed here.
        gpiod_chip_close(chip_);
        throw std::runtime_error("cannot hold line " + std::to_string(line) + " of " + chip);
    }
}

line_holder::~line_holder() {
    // Closing the chip also releases the requested line.
    gpiod_chip_close(chip_);
}
