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

// Frame byte k takes the low k bits of message byte k - 1 and the high 7 - k bits of message byte
// k (byte 6 the low 6 of byte 5, and its spare bit 0). Each shift is by a constant: the AVR has no
// barrel shifter, so a shift by a count held in a register is a loop there, and on the host the
// straight lines need no loop at all.
constexpr frame to_frame(const message_bytes& b) {
    const uint8_t* m = b.at;
    return {{uint8_t(start_mark | m[0] >> 1), uint8_t((m[0] << 6 | m[1] >> 2) & 0x7F),
             uint8_t((m[1] << 5 | m[2] >> 3) & 0x7F), uint8_t((m[2] << 4 | m[3] >> 4) & 0x7F),
             uint8_t((m[3] << 3 | m[4] >> 5) & 0x7F), uint8_t((m[4] << 2 | m[5] >> 6) & 0x7F),
             uint8_t(m[5] << 1 & 0x7E)}};
}

// Message byte i takes the low 7 - i payload bits of frame byte i and the high i + 1 of frame
// byte i + 1. Reads neither bit 7 of any byte nor the spare bit 0 of byte 6: the reader has found
// the frame by its start mark already, and a frame with wrong marks decodes like the same frame
// with right ones.
constexpr message_bytes from_frame(const frame& f) {
    const uint8_t* p = f.at;
    return {{uint8_t(p[0] << 1 | (p[1] & 0x7F) >> 6), uint8_t(p[1] << 2 | (p[2] & 0x7F) >> 5),
             uint8_t(p[2] << 3 | (p[3] & 0x7F) >> 4), uint8_t(p[3] << 4 | (p[4] & 0x7F) >> 3),
             uint8_t(p[4] << 5 | (p[5] & 0x7F) >> 2), uint8_t(p[5] << 6 | (p[6] & 0x7F) >> 1)}};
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
