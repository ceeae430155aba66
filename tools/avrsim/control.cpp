// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "control.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr std::size_t longest_line = 256;

}  // namespace

void control_input::read_from(int fd) {
    char bytes[512];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) {
        return;
    }
    if (n <= 0) {
        quit_();
        return;
    }
    for (char c : std::string_view(bytes, static_cast<std::size_t>(n))) {
        if (c != '\n') {
            partial_ += c;
            continue;
        }
        take(partial_);
        partial_.clear();
    }
    if (partial_.size() > longest_line) {
        std::fputs("avrsim: an order line too long, dropped\n", stderr);
        partial_.clear();
    }
}

void control_input::take(const std::string& line) {
    if (line == "quit") {
        quit_();
        return;
    }
    if (line.starts_with("adc ")) {
        if (const auto setting = parse_adc(line.substr(4), ' ')) {
            set_adc_(*setting);
            return;
        }
    }
    std::fprintf(stderr, "avrsim: not an order: \"%s\"\n", line.c_str());
}
