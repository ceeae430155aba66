/*
 * Turns the events of a run into small JSON texts, each published under a topic on the server's
 * feed with the number of events to retain. State such as the buttons or the battery retains one
 * event, since a newer one replaces it; frames and console lines retain a history. The picture
 * goes out as plain SVG, and its pace is set by changed_ and last_picture_.
 */
#include "live_page.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "trace.h"

namespace {

// The buffer cuts off what is longer than 127 characters, so only numbers and fixed words go
// through here. Text of open length is joined on afterwards through json_string.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char text[128];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

std::string line_json(const char* from, std::string_view text) {
    return "{\"from\":" + json_string(from) + ",\"text\":" + json_string(text) + "}";
}

}  // namespace

live_page::live_page(std::string program) : program_(std::move(program)) {}

bool live_page::start(int port, std::string* error) {
    if (!server_.start(port, error)) {
        return false;
    }
    publish("hello", "{\"program\":" + json_string(program_) + "}", 1);
    return true;
}

void live_page::publish(std::string_view topic, const std::string& json, std::size_t retain) {
    server_.feed().publish(topic, sse_event(topic, json), retain);
}

void live_page::frame(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                      std::string_view meaning) {
    publish("frame",
            format("{\"t\":%.3f,\"who\":", t) + json_string(who) + ",\"bytes\":" +
                json_string(hex_bytes(bytes)) + ",\"meaning\":" + json_string(meaning) + "}",
            kept_frames);
    // Marks the picture as out of date; picture() clears the mark.
    changed_ = true;
}

void live_page::note(double t, std::string_view text) {
    // A note travels as a frame without bytes, so it shares the frames' history of 16 and makes a
    // new picture due as well.
    frame(t, from_simulator, {}, text);
}

void live_page::program_line(std::string_view line) {
    publish("console", line_json("program", line), kept_lines);
}

void live_page::typed_line(std::string_view line) {
    publish("console", line_json("typed", line), kept_lines);
}

void live_page::input_open(bool open) {
    publish("input", open ? "{\"open\":true}" : "{\"open\":false}", 1);
}

void live_page::buttons(button_set held) {
    publish("buttons",
            format(R"({"decide":%s,"left":%s,"right":%s})", held.decide ? "true" : "false",
                   held.left ? "true" : "false", held.right ? "true" : "false"),
            1);
}

void live_page::battery(double t, double first, double second) {
    publish("battery", format(R"({"t":%.3f,"first":%.2f,"second":%.2f})", t, first, second), 1);
}

void live_page::ended(double t, int wait_status) {
    // The exit status has a meaning only when no signal ended the program, so the signal case is
    // tested first.
    const std::string text =
        WIFSIGNALED(wait_status)
            ? std::string("killed by ") + strsignal(WTERMSIG(wait_status))
            : "ended with exit status " + std::to_string(WEXITSTATUS(wait_status));
    publish("status", format("{\"t\":%.3f,\"text\":", t) + json_string(text) + "}", 1);
}

bool live_page::picture_due(double t, bool moving) const {
    // With the last picture at 2.00 and a frame at 2.03, the next is due at 2.10. The far negative
    // start value of last_picture_ makes the first one due at once.
    return (changed_ || moving) && t >= last_picture_ + picture_gap;
}

// Must name the same moment that picture_due tests, or the loop would wake too early or too late
// for it.
std::optional<double> live_page::next_picture(bool moving) const {
    if (changed_ || moving) {
        return last_picture_ + picture_gap;
    }
    return std::nullopt;
}

void live_page::picture(double t, std::string svg) {
    changed_ = false;
    // The time moves on even when the drawing turns out unchanged and is not sent, so the next
    // rendering still waits out the gap.
    last_picture_ = t;
    if (svg != last_svg_) {
        server_.feed().publish("picture", sse_event("picture", svg), 1);
        last_svg_ = std::move(svg);
    }
}
