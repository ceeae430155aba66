// The link to the motor controller: the wire format of its messages and the serial port that
// carries them.
//
// A message is three signed 16-bit words (code, first and second argument). On the wire it travels
// as a frame of seven bytes in which only byte 0 has its top bit set, so a reader that has lost
// its place finds the next frame by skipping to a byte with the top bit set.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

struct arduino_message {
    std::int16_t code;
    std::int16_t arg1;
    std::int16_t arg2;
    friend constexpr bool operator==(const arduino_message&, const arduino_message&) = default;
};

// The message as six bytes, word 0 first, each word most significant byte first.
using arduino_bytes = std::array<std::uint8_t, 6>;

// The seven bytes on the wire: the 48 message bits, most significant first, in the low seven bits
// of bytes 0 to 5 and in bits 6..1 of byte 6; bit 7 of byte 0 is the start mark.
using arduino_frame = std::array<std::uint8_t, 7>;

constexpr std::uint8_t arduino_start_mark = 0x80;

constexpr arduino_bytes arduino_encode2(arduino_message m) {
    const auto hi = [](std::int16_t w) { return static_cast<std::uint8_t>(std::uint16_t(w) >> 8); };
    const auto lo = [](std::int16_t w) { return static_cast<std::uint8_t>(std::uint16_t(w)); };
    return {hi(m.code), lo(m.code), hi(m.arg1), lo(m.arg1), hi(m.arg2), lo(m.arg2)};
}

constexpr arduino_message arduino_decode2(arduino_bytes b) {
    const auto word = [&b](int i) {
        return static_cast<std::int16_t>(std::uint16_t(b[2 * i] << 8 | b[2 * i + 1]));
    };
    return {word(0), word(1), word(2)};
}

constexpr arduino_frame arduino_encode1(arduino_bytes b) {
    std::uint64_t m = 0;
    for (std::uint8_t byte : b) {
        m = m << 8 | byte;
    }
    arduino_frame f{};
    for (int k = 0; k < 6; ++k) {
        f[k] = static_cast<std::uint8_t>(m >> (41 - 7 * k) & 0x7F);
    }
    f[6] = static_cast<std::uint8_t>((m & 0x3F) << 1);
    f[0] |= arduino_start_mark;
    return f;
}

// Reads neither the top bits nor the spare bit 0 of byte 6: the reader has found the frame by its
// start mark already, and a frame with wrong marks decodes like the same frame with right ones.
constexpr arduino_bytes arduino_decode1(arduino_frame f) {
    std::uint64_t m = 0;
    for (int k = 0; k < 6; ++k) {
        m = m << 7 | (f[k] & 0x7Fu);
    }
    m = m << 6 | (f[6] >> 1 & 0x3Fu);
    arduino_bytes b{};
    for (int i = 5; i >= 0; --i, m >>= 8) {
        b[i] = static_cast<std::uint8_t>(m);
    }
    return b;
}

int arduino_open();
void arduino_close();
void arduino_clear();
int arduino_read(arduino_frame* frame);
void arduino_write(arduino_frame frame);
void arduino_send(arduino_message message);
int arduino_receive(arduino_message* message);

// The descriptor of the open port, for a signal handler that must write to it directly.
int arduino_port();

// Held for the whole of one exchange on the link (a request's frame; a query's drain, send, reply
// wait and read), so that exchanges of different threads never interleave. It may be taken again
// by the thread that holds it, so that a sequence of requests can be kept together.
[[nodiscard]] std::unique_lock<std::recursive_mutex> arduino_exchange();
