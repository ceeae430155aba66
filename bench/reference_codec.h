// A plain codec for the benchmark to measure ours against: it moves the 48 message bits one at a
// time, straight from the description of the frame, with no shifts of whole words.
#pragma once

#include "lib/arduino.h"

namespace reference {

// Bit j of the message counts from its most significant bit (bit 15 of the code) as j = 0.
inline bool message_bit(arduino_message m, int j) {
    const std::int16_t words[3] = {m.code, m.arg1, m.arg2};
    return (std::uint16_t(words[j / 16]) >> (15 - j % 16) & 1u) != 0;
}

// Message bit j sits in frame byte j / 7 at bit 6 - j % 7; the last six bits fill bits 6..1 of
// byte 6 and leave its bit 0 spare.
inline arduino_frame encode(arduino_message m) {
    arduino_frame f{};
    for (int j = 0; j < 48; ++j) {
        if (message_bit(m, j)) {
            f[j / 7] = static_cast<std::uint8_t>(f[j / 7] | 1u << (6 - j % 7));
        }
    }
    f[0] = static_cast<std::uint8_t>(f[0] | 0x80u);
    return f;
}

inline arduino_message decode(arduino_frame f) {
    std::uint16_t words[3] = {0, 0, 0};
    for (int j = 0; j < 48; ++j) {
        if ((f[j / 7] >> (6 - j % 7) & 1u) != 0) {
            words[j / 16] = static_cast<std::uint16_t>(words[j / 16] | 1u << (15 - j % 16));
        }
    }
    return {static_cast<std::int16_t>(words[0]), static_cast<std::int16_t>(words[1]),
            static_cast<std::int16_t>(words[2])};
}

}  // namespace reference
