// The wire format: the worked examples, the edge cases of the marks, and every value of every word.
#include <gtest/gtest.h>

#include <random>

#include "lib/arduino.h"

namespace {

// Checks the two encoding steps and their inverses: a message of three 16-bit words becomes six
// bytes with the high byte first, and those 48 bits become a frame of seven bytes with seven
// payload bits each. Fixed tables pin down exact bytes and the handling of wrong marks, and the
// round-trip tests then cover every value of each word and many random messages. The tables matter
// even so, because a round trip alone would not notice an encoder and a decoder that share the
// same mistake.
struct codec_case {
    const char* name;
    arduino_message message;
    arduino_bytes bytes;
    arduino_frame frame;
};

// The last frame byte holds only six payload bits, shifted up by one. In the first case the low
// six bits of 100 (0x64) are 0x24, which becomes 0x48. The first byte carries 0x80 on top of its
// seven bits.
const codec_case codec_cases[] = {
    {"straight 30 cm/s 100 cm",
     {2, 30, 100},
     {0x00, 0x02, 0x00, 0x1E, 0x00, 0x64},
     {0x80, 0x00, 0x40, 0x01, 0x70, 0x01, 0x48}},
    {"straight back 20 cm",
     {2, 20, -20},
     {0x00, 0x02, 0x00, 0x14, 0xFF, 0xEC},
     {0x80, 0x00, 0x40, 0x01, 0x27, 0x7F, 0x58}},
    {"run-mode query",
     {10, 0, 0},
     {0x00, 0x0A, 0x00, 0x00, 0x00, 0x00},
     {0x80, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00}},
    {"code -1, 20, -32768",
     {-1, 20, -32768},
     {0xFF, 0xFF, 0x00, 0x14, 0x80, 0x00},
     {0xFF, 0x7F, 0x60, 0x01, 0x24, 0x00, 0x00}},
    {"stop",
     {1, 0, 0},
     {0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
     {0x80, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
    {"turn 30 deg/s 90 deg",
     {3, 30, 90},
     {0x00, 0x03, 0x00, 0x1E, 0x00, 0x5A},
     {0x80, 0x00, 0x60, 0x01, 0x70, 0x01, 0x34}},
    {"turn -25536 deg",
     {3, 30, -25536},
     {0x00, 0x03, 0x00, 0x1E, 0x9C, 0x40},
     {0x80, 0x00, 0x60, 0x01, 0x74, 0x71, 0x00}},
    {"turn 25536 deg",
     {3, 30, 25536},
     {0x00, 0x03, 0x00, 0x1E, 0x63, 0xC0},
     {0x80, 0x00, 0x60, 0x01, 0x73, 0x0F, 0x00}},
    {"marker 95",
     {4, 95, 0},
     {0x00, 0x04, 0x00, 0x5F, 0x00, 0x00},
     {0x80, 0x01, 0x00, 0x05, 0x78, 0x00, 0x00}},
    {"line 50",
     {5, 50, 0},
     {0x00, 0x05, 0x00, 0x32, 0x00, 0x00},
     {0x80, 0x01, 0x20, 0x03, 0x10, 0x00, 0x00}},
    {"distance query",
     {11, 0, 0},
     {0x00, 0x0B, 0x00, 0x00, 0x00, 0x00},
     {0x80, 0x02, 0x60, 0x00, 0x00, 0x00, 0x00}},
    {"battery query",
     {12, 0, 0},
     {0x00, 0x0C, 0x00, 0x00, 0x00, 0x00},
     {0x80, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"a reply of 742 and 735",
     {0, 742, 735},
     {0x00, 0x00, 0x02, 0xE6, 0x02, 0xDF},
     {0x80, 0x00, 0x00, 0x2E, 0x30, 0x0B, 0x3E}},
    {"word ends",
     {32767, -32768, -1},
     {0x7F, 0xFF, 0x80, 0x00, 0xFF, 0xFF},
     {0xBF, 0x7F, 0x70, 0x00, 0x07, 0x7F, 0x7E}},
};

// Each of the four steps is compared with the table by itself, so a failure names the step that
// broke.
TEST(codec, known_messages_encode_and_decode_exactly) {
    for (const codec_case& c : codec_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arduino_encode2(c.message), c.bytes);
        EXPECT_EQ(arduino_encode1(c.bytes), c.frame);
        EXPECT_EQ(arduino_decode1(c.frame), c.bytes);
        EXPECT_EQ(arduino_decode2(c.bytes), c.message);
    }
}

// Frames whose marks are wrong: each must decode as if bytes 1 to 6 had bit 7 clear and byte 6 a
// clear spare bit. A single stray bit shows a decoder that keeps it, which a frame with every
// payload bit set cannot: there the stray lands on a bit that is 1 anyway.
struct marks_case {
    const char* name;
    arduino_frame frame;
    arduino_bytes bytes;
};

// An empty `bytes` means six zero bytes. The test below uses the first two rows by index, so they
// must keep their places.
const marks_case marks_cases[] = {
    {"every bit set",
     {0x81, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
     {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"stray top bit in byte 1", {0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}, {}},
    {"stray top bit in byte 2", {0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, {}},
    {"stray top bit in byte 3", {0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}, {}},
    {"stray top bit in byte 4", {0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00}, {}},
    {"stray top bit in byte 5", {0x80, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}, {}},
    {"stray top bit in byte 6", {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, {}},
    {"stray spare bit", {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {}},
    {"stray top bit beside payload",
     {0x80, 0x00, 0x40, 0x81, 0x70, 0x01, 0x48},
     {0x00, 0x02, 0x00, 0x1E, 0x00, 0x64}},
};

TEST(codec, decoder_ignores_the_marks_and_the_spare_bit) {
    for (const marks_case& c : marks_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arduino_decode1(c.frame), c.bytes);
    }
    const arduino_frame all_set = marks_cases[0].frame;
    // 0x81 leaves one payload bit once its mark is gone. With the nine set bits that follow, the
    // first word is 0x03FF, which is 1023.
    EXPECT_EQ(arduino_decode2(arduino_decode1(all_set)), (arduino_message{1023, -1, -1}));
    EXPECT_EQ(arduino_decode2(arduino_decode1(marks_cases[1].frame)), (arduino_message{0, 0, 0}));

    for (const codec_case& c : codec_cases) {
        arduino_frame unmarked = c.frame;
        // Clears the mark of the first byte: the decoder must give the same bytes without it, so
        // finding the start of a frame is left to its caller.
        unmarked[0] &= 0x7F;
        EXPECT_EQ(arduino_decode1(unmarked), c.bytes) << c.name;
    }
}

// Only the first byte has bit 7 set, which lets a reader find the start of a frame in a stream of
// bytes. A failed ASSERT leaves just this function, and the caller goes on.
void expect_frame_invariants(const arduino_frame& f) {
    ASSERT_GE(f[0], 0x80);
    for (int k = 1; k < 7; ++k) {
        ASSERT_LE(f[k], 0x7F);
    }
    ASSERT_EQ(f[6] % 2, 0);
}

void expect_round_trip(arduino_message m) {
    const arduino_frame f = arduino_encode1(arduino_encode2(m));
    expect_frame_invariants(f);
    ASSERT_EQ(arduino_decode2(arduino_decode1(f)), m);
}

TEST(codec, every_value_of_every_word_round_trips) {
    // The counter is an int because a 16-bit one could never pass 32767 and the loop would not
    // end.
    for (int v = -32768; v <= 32767; ++v) {
        const auto w = static_cast<std::int16_t>(v);
        expect_round_trip({w, 0, 0});
        expect_round_trip({0, w, 0});
        expect_round_trip({0, 0, w});
        // The middle word is the complement of its neighbours, so a bit that slips across a word
        // boundary meets its opposite and shows.
        expect_round_trip({w, static_cast<std::int16_t>(~w), w});
    }
}

TEST(codec, random_messages_round_trip_and_every_bit_lands_in_its_place) {
    // The fixed seed gives the same messages in every run, so a failure can be repeated.
    std::mt19937_64 rng(20261218);
    for (int i = 0; i < 3'000'000; ++i) {
        const std::uint64_t r = rng();
        // One draw feeds all three words: the casts keep 16 bits each, and the top 16 of the 64
        // are not used.
        const arduino_message m{static_cast<std::int16_t>(r), static_cast<std::int16_t>(r >> 16),
                                static_cast<std::int16_t>(r >> 32)};
        expect_round_trip(m);
    }
    // A single set bit of the message shows up as a single set payload bit at its place.
    for (int bit = 0; bit < 48; ++bit) {
        const std::uint64_t m = std::uint64_t{1} << bit;
        arduino_bytes b{};
        for (int i = 0; i < 6; ++i) {
            // Bit 47 becomes the top bit of byte 0 and bit 0 the lowest bit of byte 5.
            b[i] = static_cast<std::uint8_t>(m >> (40 - 8 * i));
        }
        const arduino_frame f = arduino_encode1(b);
        // Counts from the top bit, in groups of seven. Bit 40 has seven bits above it and lands in
        // byte 1 as 0x40. Bit 0 has 47 above it, so it lands in byte 6 at place 6 - 5 = 1, which
        // leaves the spare bit clear.
        const int from_top = 47 - bit;
        const int k = from_top / 7;
        const int within = 6 - from_top % 7;  // bits 6..0, and 6..1 in byte 6
        for (int j = 0; j < 7; ++j) {
            // Byte 0 always carries its mark, which is taken off before the payload is compared.
            const std::uint8_t payload = j == 0 ? f[j] & 0x7F : f[j];
            EXPECT_EQ(payload, j == k ? (1u << within) : 0u) << "bit " << bit << " byte " << j;
        }
    }
}

}  // namespace
