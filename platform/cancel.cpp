/*
 * Keeps one stop token per thread, installed by cancel_scope and tested by cancel_point.
 */
#include "platform/cancel.h"

namespace {
thread_local std::stop_token current;
}

cancel_scope::cancel_scope(std::stop_token token) {
    current = std::move(token);
}

cancel_scope::~cancel_scope() {
    // Clears rather than restores, so scopes must not nest.
    current = {};
}

std::stop_token cancel_token() {
    return current;
}

void cancel_point() {
    if (current.stop_requested()) {
        throw cancelled{};
    }
}
