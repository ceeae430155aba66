/*
 * Puts the robotsim prefix and a newline around each message.
 */
#include "say.h"

#include <cstdio>

void say(const std::string& text) {
    std::fprintf(stderr, "robotsim: %s\n", text.c_str());
}
