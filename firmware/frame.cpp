/*
 * Packs a message into 48 bits spread over seven bytes; the reader gathers bytes from a start mark
 * on and decodes the seventh's completed frame.
 */
#include "frame.h"

namespace {

// The three words as one 48-bit number, code first, each word most significant byte first.
uint64_t pack(message m) {
    // By way of uint16_t, since a negative arg2 would otherwise sign-extend over both other words.
    return uint64_t(uint16_t(m.code)) << 32 | uint64_t(uint16_t(m.arg1)) << 16 |
           uint64_t(uint16_t(m.arg2));
}

}  // namespace

frame frame_encode(message m) {
    const uint64_t bits = pack(m);
    frame f{};
    for (uint8_t k = 0; k < 6; ++k) {
        // The shifts run from 41 down to 6, leaving bits 5 to 0 for the last byte.
        f.bytes[k] = uint8_t(bits >> (41 - 7 * k)) & 0x7F;
    }
    f.bytes[6] = uint8_t((bits & 0x3F) << 1);
    f.bytes[0] |= frame_start_mark;
    return f;
}

message frame_decode(const frame& f) {
    uint64_t bits = 0;
    for (uint8_t k = 0; k < 6; ++k) {
        bits = bits << 7 | (f.bytes[k] & 0x7F);
    }
    bits = bits << 6 | ((f.bytes[6] >> 1) & 0x3F);
    return {int16_t(uint16_t(bits >> 32)), int16_t(uint16_t(bits >> 16)), int16_t(uint16_t(bits))};
}

bool frame_reader::feed(uint8_t byte, message* out) {
    if (byte & frame_start_mark) {
        count_ = 0;
    } else if (count_ == 0) {
        return false;
    }
    pending_.bytes[count_++] = byte;
    if (count_ < frame_size) {
        return false;
    }
    // Keeps the next write inside pending_, and drops unmarked bytes until a new start.
    count_ = 0;
    *out = frame_decode(pending_);
    return true;
}
