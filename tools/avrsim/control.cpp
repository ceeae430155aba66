// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "control.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace {

// An "rx" line of a few frames' bytes, with room to spare.
constexpr std::size_t longest_line = 4096;

// "HH HH ..": bytes in hexadecimal, at least one.
bool parse_bytes(const std::string& text, std::vector<std::uint8_t>* bytes) {
    std::istringstream words(text);
    std::string word;
    // Splitting on whitespace lets any run of spaces or tabs separate the bytes.
    while (words >> word) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
        // The whole word must be a number up to FF: "1G" stops at the G and "0x1F" at the x, so
        // both are refused, as is "100".
        if (ec != std::errc() || end != word.data() + word.size() || value > 0xFF) {
            return false;
        }
        bytes->push_back(static_cast<std::uint8_t>(value));
    }
    return !bytes->empty();
}

}  // namespace

void control_input::read_from(int fd) {
    char bytes[512];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) {
        return;
    }
    // End of input and a failed read both end the run; an unfinished line still in partial_ is
    // never acted on.
    if (n <= 0) {
        orders_.quit();
        return;
    }
    // A line may arrive split over several reads, so its start stays in partial_ until the newline
    // comes.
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

// An order with a bad argument returns from no branch and falls through to the message at the end.
void control_input::take(const std::string& line) {
    if (line == "quit") {
        orders_.quit();
        return;
    }
    if (line == "reset") {
        orders_.reset_pin();
        return;
    }
    if (line.starts_with("adc ")) {
        if (const auto setting = parse_adc(line.substr(4), ' ')) {
            orders_.set_adc(*setting);
            return;
        }
    }
    if (line.starts_with("input ")) {
        if (const auto setting = parse_input(line.substr(6), ' ')) {
            orders_.set_input(*setting);
            return;
        }
    }
    const bool answer = line.starts_with("answer ");
    const bool stall = line.starts_with("stall ");
    const bool hold = stall || line.starts_with("hold ");
    // An empty run_to marks real time and also guards hold, so the two must be set together.
    if (orders_.run_to && (answer || hold || line.starts_with("run "))) {
        std::uint64_t cycle = 0;
        const char* end = line.data() + line.size();
        // The prefix matched above ends in a space, so find succeeds. Digits must fill the rest of
        // the line: "run 100x" or a number beyond 64 bits is refused.
        const auto [ptr, ec] = std::from_chars(line.data() + line.find(' ') + 1, end, cycle);
        if (ec == std::errc() && ptr == end) {
            if (hold) {
                orders_.hold(cycle, stall);
            } else {
                orders_.run_to(cycle, answer);
            }
            return;
        }
    }
    std::vector<std::uint8_t> bytes;
    const bool stop_bit_low = line.starts_with("rxfe ");
    if (orders_.receive && (stop_bit_low || line.starts_with("rx ")) &&
        parse_bytes(line.substr(line.find(' ') + 1), &bytes)) {
        orders_.receive(bytes, stop_bit_low);
        return;
    }
    std::fprintf(stderr, "avrsim: not an order: \"%s\"\n", line.c_str());
}
