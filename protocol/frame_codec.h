// The wire format, the same in both directions: a message of three signed 16-bit words travels
// as a frame of seven bytes. The 48 message bits, most significant first, fill the low seven bits
// of bytes 0 to 5 and bits 6..1 of byte 6; bit 7 is set in byte 0 alone (the start mark), so a
// reader that has lost its place finds the next frame by skipping to a byte with bit 7 set, and no
// payload bit ever looks like a start mark.
//
// Plain C++14 without the standard library, so that the firmware compiles the same lines.
#pragma once

#include <stdint.h>

namespace protocol {

struct message {
    int16_t code;
    int16_t arg1;
    int16_t arg2;
};

constexpr bool operator==(message a, message b) {
    return a.code == b.code && a.arg1 == b.arg1 && a.arg2 == b.arg2;
}

constexpr uint8_t message_size = 6;
constexpr uint8_t frame_size = 7;
constexpr uint8_t start_mark = 0x80;

constexpr bool is_start_mark(uint8_t byte) {
    return (byte & start_mark) != 0;
}

// The message as six bytes, word 0 first, each word most significant byte first.
struct message_bytes {
    uint8_t at[message_size];
};

struct frame {
    uint8_t at[frame_size];
};

template <typename bytes>
constexpr bool same_bytes(const bytes& a, const bytes& b) {
    for (uint8_t i = 0; i < sizeof a.at; ++i) {
        if (a.at[i] != b.at[i]) {
            return false;
        }
    }
    return true;
}

constexpr message_bytes to_bytes(message m) {
    const int16_t words[3] = {m.code, m.arg1, m.arg2};
    message_bytes b{};
    for (uint8_t i = 0; i < 3; ++i) {
        b.at[2 * i] = uint8_t(uint16_t(words[i]) >> 8);
        b.at[2 * i + 1] = uint8_t(uint16_t(words[i]));
    }
    return b;
}

// Each word is taken as a 16-bit pattern: bytes FF EC give -20.
constexpr message from_bytes(const message_bytes& b) {
    int16_t words[3] = {};
    for (uint8_t i = 0; i < 3; ++i) {
        words[i] = int16_t(uint16_t(b.at[2 * i] << 8 | b.at[2 * i + 1]));
    }
    return {words[0], words[1], words[2]};
}

constexpr frame to_frame(const message_bytes& b) {
    // Seven bits at a time off the top of the 48, through a 16-bit window: 64-bit shifts cost the
    // AVR a library call each, some 250 us a frame where this takes a few.
    uint16_t window = 0;
    uint8_t held = 0;  // bits of the window not sent yet, at its bottom
    frame f{};
    uint8_t k = 0;
    for (uint8_t i = 0; i < message_size; ++i) {
        window = uint16_t(window << 8 | b.at[i]);
        held = uint8_t(held + 8);
        for (; held >= 7 && k < 6; ++k) {
            held = uint8_t(held - 7);
            f.at[k] = uint8_t(window >> held) & 0x7F;
        }
    }
    f.at[6] = uint8_t((window & 0x3F) << 1);  // the last 6 bits
    f.at[0] |= start_mark;
    return f;
}

// Reads neither bit 7 of any byte nor the spare bit 0 of byte 6: the reader has found the frame by
// its start mark already, and a frame with wrong marks decodes like the same frame with right ones.
constexpr message_bytes from_frame(const frame& f) {
    uint16_t window = 0;
    uint8_t held = 0;
    message_bytes b{};
    uint8_t i = 0;
    for (uint8_t k = 0; k < frame_size; ++k) {
        const bool last = k == frame_size - 1;
        window =
            uint16_t(last ? window << 6 | (f.at[k] >> 1 & 0x3Fu) : window << 7 | (f.at[k] & 0x7Fu));
        held = uint8_t(held + (last ? 6 : 7));
        if (held >= 8) {
            held = uint8_t(held - 8);
            b.at[i++] = uint8_t(window >> held);
        }
    }
    return b;
}

constexpr frame encode(message m) {
    return to_frame(to_bytes(m));
}

constexpr message decode(const frame& f) {
    return from_bytes(from_frame(f));
}

// The worked examples of the format.
static_assert(same_bytes(to_bytes({2, 30, 100}), {{0x00, 0x02, 0x00, 0x1E, 0x00, 0x64}}),
              "straight 30 cm/s 100 cm as bytes");
static_assert(same_bytes(encode({2, 30, 100}), {{0x80, 0x00, 0x40, 0x01, 0x70, 0x01, 0x48}}),
              "straight 30 cm/s 100 cm as a frame");
static_assert(same_bytes(to_frame({{0x00, 0x02, 0x00, 0x14, 0xFF, 0xEC}}),
                         {{0x80, 0x00, 0x40, 0x01, 0x27, 0x7F, 0x58}}),
              "straight back 20 cm as a frame");
static_assert(from_bytes({{0x00, 0x02, 0x00, 0x14, 0xFF, 0xEC}}) == message{2, 20, -20},
              "bytes FF EC are -20");
static_assert(same_bytes(encode({10, 0, 0}), {{0x80, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00}}),
              "a query with all arguments 0");
static_assert(decode({{0x80, 0x00, 0x40, 0x01, 0x70, 0x01, 0x48}}) == message{2, 30, 100},
              "a frame decodes back to its words");
static_assert(decode({{0x81, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}}) == message{1023, -1, -1},
              "the marks are not read");

}  // namespace protocol
