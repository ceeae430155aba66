// robotsim's own messages, on standard error.
#pragma once

#include <cstdio>
#include <string>

inline void say(const std::string& text) {
    std::fprintf(stderr, "robotsim: %s\n", text.c_str());
}
