// One row of the benchmark's Markdown table: the figure as measured beside its goal.
#pragma once

#include <cstdio>
#include <string>

inline void table_row(const std::string& figure, const std::string& measured,
                      const std::string& goal, bool met, const std::string& note) {
    std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), measured.c_str(), goal.c_str(),
                met ? "pass" : "**miss**", note.c_str());
    std::fflush(stdout);
}

// printf into a std::string, for the measured and goal cells.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}
