// printf-style text for the trace, the picture and the live page, each piece short.
#pragma once

#include <cstdio>
#include <string>

template <typename... Args>
std::string formatted(const char* fmt, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}
