/*
 * Makes benchmark input from generators with fixed seeds, so repeated runs measure the same
 * messages and noise. random_messages supplies the words, and noisy_stream encodes them in order
 * with junk in front of each frame.
 */
#include "bench/noisy_stream.h"

#include <random>

std::vector<arduino_message> random_messages(std::size_t count) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> word(-32768, 32767);
    std::vector<arduino_message> messages(count);
    for (auto& m : messages) {
        m = {std::int16_t(word(rng)), std::int16_t(word(rng)), std::int16_t(word(rng))};
    }
    return messages;
}

std::vector<std::uint8_t> noisy_stream(const std::vector<arduino_message>& messages) {
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> junk_count(0, 2);
    // Junk stops at 0x7F to keep bit 7 clear; that bit is set in a frame's first byte, so junk
    // cannot pass for a start.
    std::uniform_int_distribution<int> junk(0x00, 0x7F);
    std::vector<std::uint8_t> bytes;
    for (const auto& m : messages) {
        for (int n = junk_count(rng); n > 0; --n) {
            bytes.push_back(static_cast<std::uint8_t>(junk(rng)));
        }
        const arduino_frame f = arduino_encode1(arduino_encode2(m));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
}
