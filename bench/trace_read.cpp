/*
 * Turns the text of a trace into frames and takes timings from them. read_trace keeps the lines
 * that parse_line accepts, in file order, and the two timing functions walk that list, matching
 * queries with what follows them. They depend on that order and do not sort.
 */
#include "bench/trace_read.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "protocol/request_codes.h"

namespace {

bool is_hex_byte(const std::string& token) {
    // The casts are needed because isxdigit is undefined for negative char values, which bytes of
    // non-ASCII text can have.
    return token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(token[1])) != 0;
}

// A trace line: time, direction, the bytes in hex, then their meaning.
std::optional<traced_frame> parse_line(const std::string& line) {
    std::istringstream in(line);
    std::string time;
    std::string who;
    if (!(in >> time >> who) || (who != "prog>ctl" && who != "ctl>prog")) {
        return std::nullopt;
    }
    arduino_frame frame{};
    std::size_t count = 0;
    std::string token;
    while (in >> token && is_hex_byte(token)) {
        // Bytes beyond the frame's size are counted but not stored, so an overlong line fails the
        // size check below instead of being cut to a frame.
        if (count < frame.size()) {
            frame[count] = static_cast<std::uint8_t>(std::strtoul(token.c_str(), nullptr, 16));
        }
        ++count;
    }
    // The loop stops at the first word that is not a hex byte and leaves it in token.
    const std::string& meaning = token;  // its first word
    if (count != frame.size() || (frame[0] & protocol::start_mark) == 0 || meaning == "dropped:" ||
        meaning == "not" || meaning == "broken" || meaning == "stray" || meaning == "noise") {
        return std::nullopt;
    }
    char* end = nullptr;
    const double t = std::strtod(time.c_str(), &end);
    // The whole word must be a number: \"1.25\" passes, \"1.25s\" does not.
    if (*end != '\0') {
        return std::nullopt;
    }
    return traced_frame{t, who == "prog>ctl", arduino_decode2(arduino_decode1(frame))};
}

}  // namespace

std::vector<traced_frame> read_trace(const std::string& file) {
    std::vector<traced_frame> frames;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (const auto frame = parse_line(line)) {
            frames.push_back(*frame);
        }
    }
    return frames;
}

std::vector<double> poll_periods_ms(const std::vector<traced_frame>& frames) {
    std::vector<double> periods;
    std::int16_t last_query = 0;
    double last_poll_s = 0;
    bool waiting = false;  // the last poll's reply reported a motion under way
    for (const auto& f : frames) {
        if (!f.from_program) {
            // A reply is taken to answer the latest query, so a battery reply cannot change
            // waiting.
            if (last_query == request_runmode_query) {
                waiting = f.message.code == request_straight || f.message.code == request_turn;
            }
            continue;
        }
        if (f.message.code == request_runmode_query) {
            // With polls at 1.00 s and 1.05 s and a reply of request_straight between them, this
            // adds 50 ms.
            if (waiting) {
                periods.push_back((f.t_s - last_poll_s) * 1000.0);
            }
            last_poll_s = f.t_s;
            // Cleared until this poll's own reply reports motion; without such a reply the next
            // period is left out.
            waiting = false;
        } else if (f.message.code != request_batt_query) {
            waiting = false;  // a request: the wait, if any, is over
        }
        last_query = f.message.code;
    }
    return periods;
}

// Needs two passes, because the time of the last run-mode query must be known before any interval
// can be sorted.
battery_cycles battery_cycles_ms(const std::vector<traced_frame>& frames) {
    double last_poll_s = 0;
    for (const auto& f : frames) {
        if (f.from_program && f.message.code == request_runmode_query) {
            last_poll_s = f.t_s;
        }
    }
    battery_cycles cycles;
    std::optional<double> last_s;
    for (const auto& f : frames) {
        if (f.from_program && f.message.code == request_batt_query) {
            if (last_s) {
                // The query that opens an interval decides its group. With the last poll at 10 s
                // and battery queries at 8, 12 and 16 s, the interval from 8 to 12 goes to
                // with_course and the one from 12 to 16 to watch_alone, 4000 ms each.
                const double ms = (f.t_s - *last_s) * 1000.0;
                (*last_s > last_poll_s ? cycles.watch_alone : cycles.with_course).push_back(ms);
            }
            last_s = f.t_s;
        }
    }
    return cycles;
}
