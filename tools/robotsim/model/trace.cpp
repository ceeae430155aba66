/*
 * Puts messages and wire events into words and lays them out as trace lines. Requests are read by
 * their own code, replies by the code of the query they answer, and incoming events are sorted
 * first so that whole frames reach describe_request() decoded. trace_log owns the stream it writes
 * to, and notes take the same way out as bytes.
 */
#include "model/trace.h"

#include "model/controller.h"
#include "model/formatted.h"
#include "protocol/replies.h"

namespace {

std::string motion_text(const char* name, const char* speed_unit, const char* amount_unit,
                        arduino_message m) {
    std::string text = formatted("%s %d %s %d %s", name, m.arg1, speed_unit, m.arg2, amount_unit);
    if (m.arg1 == 0) {
        text += " (speed 0: never ends)";
    }
    return text;
}

}  // namespace

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        // The space goes before every byte but the first; seven bytes make 20 characters, the
        // width of the column in trace_line().
        text += formatted(text.empty() ? "%02x" : " %02x", b);
    }
    return text;
}

std::string trace_line(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                       std::string_view meaning) {
    // A string_view need not end in a null, so its length goes in as the precision. The widths are
    // minimums: longer text pushes the rest right rather than being cut.
    return formatted("%9.3f %-8.*s %-20s  ", t, int(who.size()), who.data(),
                     hex_bytes(bytes).c_str()) +
           std::string(meaning) + "\n";
}

std::string describe_request(arduino_message m) {
    const char* name = request_name(m.code);
    switch (m.code) {
        case request_stop:
            // Arguments are shown only when one is not 0, so a plain stop reads as its name alone.
            return m.arg1 == 0 && m.arg2 == 0 ? name
                                              : formatted("%s (%d, %d)", name, m.arg1, m.arg2);
        case request_straight:
            return motion_text(name, "cm/s", "cm", m);
        case request_turn:
            return motion_text(name, "deg/s", "deg", m);
        case request_marker:
        case request_line:
            return formatted("%s %d", name, m.arg1);
        case request_arc:
            return formatted("%s %d %d (ignored)", name, m.arg1, m.arg2);
        default:
            if (request_is_query(m.code)) {
                return name;
            }
            return formatted("unknown code %d (%d, %d), ignored", m.code, m.arg1, m.arg2);
    }
}

std::string describe_reply(int query_code, arduino_message r) {
    const char* name = request_name(query_code);
    switch (query_code) {
        case request_runmode_query: {
            const protocol::run_mode mode = protocol::read_run_mode(r);
            // At rest the mode's name is left out, but the speed is still given.
            return formatted("%s -> %s, speed %d", name,
                             protocol::is_moving(mode) ? request_name(mode.mode) : "at rest",
                             mode.speed);
        }
        case request_dist_query:
            return formatted("%s -> %d cm", name, protocol::read_distance(r));
        case request_batt_query: {
            const protocol::battery_readings b = protocol::read_battery(r);
            // The readings are in hundredths: 742 prints as 7.42.
            return formatted("%s -> %.2f, %.2f", name, b.first / 100.0, b.second / 100.0);
        }
        default:
            // An empty name leaves out the arrow too.
            return formatted("%s%sreply %d, %d, %d", name, *name != 0 ? " -> " : "", r.code, r.arg1,
                             r.arg2);
    }
}

std::string describe_incoming(const wire_event& event) {
    switch (event.what) {
        case wire_event::kind::frame: {
            arduino_frame f{};
            std::copy(event.bytes.begin(), event.bytes.end(), f.begin());
            std::string text = describe_request(arduino_decode2(arduino_decode1(f)));
            // This bit is the lowest of the seventh byte, read from the raw frame rather than the
            // decoded message.
            if ((f[6] & 1) != 0) {
                text += " (spare bit set)";
            }
            return text;
        }
        case wire_event::kind::broken:
            return formatted("broken frame: %zu of %d bytes, cut short", event.bytes.size(),
                             protocol::frame_size);
        case wire_event::kind::stray:
            break;
    }
    return event.bytes.size() == 1 ? "stray byte without a start mark"
                                   : "stray bytes without a start mark";
}

trace_log::~trace_log() {
    if (out_ != nullptr) {
        std::fclose(out_);
    }
}

// Takes ownership: a stream held before is closed first, and null just ends the logging.
void trace_log::attach(std::FILE* out) {
    if (out_ != nullptr) {
        std::fclose(out_);
    }
    out_ = out;
}

void trace_log::bytes(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                      std::string_view meaning) {
    if (out_ != nullptr) {
        std::fputs(trace_line(t, who, bytes, meaning).c_str(), out_);
        // Flushed line by line, so that lines already logged are not left in the buffer if the
        // program is cut short.
        std::fflush(out_);
    }
}

void trace_log::note(double t, std::string_view text) {
    // An empty span leaves the bytes column blank, keeping the text aligned.
    bytes(t, from_simulator, {}, text);
}
