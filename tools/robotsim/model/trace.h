// The trace: every frame in both directions, one line each, with what it means, and the
// controller's own events. A line reads
//     12.345 prog>ctl 80 00 40 01 70 01 48  straight 30 cm/s 100 cm
// time in seconds since the program started, who sent it, the bytes in hex, the meaning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "lib/arduino.h"
#include "model/frame_reader.h"

constexpr std::string_view from_program = "prog>ctl";
constexpr std::string_view from_controller = "ctl>prog";
constexpr std::string_view from_simulator = "ctl";

std::string hex_bytes(std::span<const std::uint8_t> bytes);
std::string trace_line(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                       std::string_view meaning);

std::string describe_request(arduino_message request);
std::string describe_reply(int query_code, arduino_message reply);
// A frame, a broken frame or stray bytes that came from the program.
std::string describe_incoming(const wire_event& event);

// Writes trace lines to a file; without one, nothing.
class trace_log {
  public:
    trace_log() = default;
    explicit trace_log(std::FILE* out) : out_(out) {}
    trace_log(const trace_log&) = delete;
    trace_log& operator=(const trace_log&) = delete;
    ~trace_log();

    // From now on the lines go to `out`, which the log closes.
    void attach(std::FILE* out);

    void bytes(double t, std::string_view who, std::span<const std::uint8_t> bytes,
               std::string_view meaning);
    void note(double t, std::string_view text);

  private:
    std::FILE* out_ = nullptr;
};
