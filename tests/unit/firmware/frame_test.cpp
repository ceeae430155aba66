// The wire protocol as the firmware uses it: its codec against the Pi's names for it, and the
// frame assembler on broken byte streams.
#include <gtest/gtest.h>

#include <vector>

#include "lib/arduino.h"
#include "protocol/frame_assembler.h"
#include "protocol/request_codes.h"

namespace {

using protocol::assembled;
using protocol::message;

// A frame has seven bytes, and only the first has its top bit set, so the 48 bits of a message are
// spread over groups of seven. Negative numbers, the limits of 16 bits and alternating bits show a
// bit that is lost, shifted or wrongly sign-extended.
const message wire_cases[] = {
    {request_straight, 30, 100},
    {request_turn, 30, 90},
    {request_stop, 0, 0},
    {request_batt_query, 0, 0},
    {-1, -1, -1},
    {request_turn, 30, -25536},
    {request_turn, 30, 25536},
    {request_straight, 30, 30000},
    {request_straight, 30, -30000},
    {-32768, 32767, -32768},
    {0x5555, 0x2AAA, 0x7F7F},
};

std::vector<std::uint8_t> bytes_of(message m) {
    // The frame is a local, so its bytes are copied out; the two pointers in the braces are taken
    // as a range, not as two elements.
    const protocol::frame f = protocol::encode(m);
    return {f.at, f.at + protocol::frame_size};
}

bool same(message a, message b) {
    return a.code == b.code && a.arg1 == b.arg1 && a.arg2 == b.arg2;
}

TEST(firmware_frame, encodes_as_the_pi_decodes_and_the_other_way_round) {
    for (const message m : wire_cases) {
        const arduino_frame pi = arduino_encode1(arduino_encode2({m.code, m.arg1, m.arg2}));
        EXPECT_EQ(bytes_of(m), std::vector<std::uint8_t>(pi.begin(), pi.end())) << m.code;
        // Decodes the Pi's bytes rather than the firmware's own: a mistake made alike in `encode`
        // and `decode` would cancel out in a round trip.
        protocol::frame f{};
        std::copy(pi.begin(), pi.end(), f.at);
        EXPECT_TRUE(same(protocol::decode(f), m)) << m.code << " " << m.arg1 << " " << m.arg2;
    }
}

// Feeds bytes one by one and keeps the messages that came out whole.
std::vector<message> read_all(const std::vector<std::uint8_t>& stream) {
    protocol::frame_assembler assembler;
    std::vector<message> out;
    for (const std::uint8_t b : stream) {
        // Stray bytes and broken frames are passed over, so the result shows only what the
        // firmware would act on. `taken` is read before the next byte is fed.
        if (assembler.feed(b) == assembled::frame) {
            out.push_back(protocol::decode(assembler.taken()));
        }
    }
    return out;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST(firmware_frame_reader, broken_streams) {
    const auto stop = bytes_of({request_stop, 0, 0});
    const auto line0 = bytes_of({request_line, 0, 0});
    const auto marker0 = bytes_of({request_marker, 0, 0});
    const auto query = bytes_of({request_runmode_query, 0, 0});
    const auto straight = bytes_of({request_straight, 30, 60});
    // Three ways to damage one seven-byte frame: its first three bytes, all but its last byte, and
    // all but its start mark.
    const std::vector<std::uint8_t> cut(straight.begin(), straight.begin() + 3);
    const std::vector<std::uint8_t> six(straight.begin(), straight.begin() + 6);
    const std::vector<std::uint8_t> tail(straight.begin() + 1, straight.end());

    struct stream_case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::vector<message> expected;
    };
    // A start mark drops whatever was pending and begins anew. After `six`, the first byte of the
    // whole frame must not be used as the missing seventh, or both frames would be lost. A cut
    // frame at the end yields nothing.
    const stream_case cases[] = {
        {"three frames back to back",
         join({stop, line0, marker0}),
         {{request_stop, 0, 0}, {request_line, 0, 0}, {request_marker, 0, 0}}},
        {"a frame cut short, then a whole one",
         join({cut, query}),
         {{request_runmode_query, 0, 0}}},
        {"six bytes of a frame, then a whole one",
         join({six, straight}),
         {{request_straight, 30, 60}}},
        {"bytes without a start mark before a frame",
         join({tail, query}),
         {{request_runmode_query, 0, 0}}},
        {"a cut frame at the very end", join({query, cut}), {{request_runmode_query, 0, 0}}},
        {"two cut frames in a row", join({cut, cut, stop}), {{request_stop, 0, 0}}},
    };
    for (const stream_case& c : cases) {
        const std::vector<message> got = read_all(c.bytes);
        // Must stop the test here, as the loop below indexes `expected` by the number of messages
        // received.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(same(got[i], c.expected[i])) << c.what << ", frame " << i;
        }
    }
}

// What the assembler says of each byte, and the bytes it hands over with a frame or a broken one.
TEST(FrameAssembler, SaysOfEachByteWhatItIs) {
    struct step {
        std::uint8_t byte;
        assembled verdict;
        std::vector<std::uint8_t> taken;  // for a frame or a broken frame
    };
    // The steps form one stream, each verdict resting on the bytes before. 0x81 arrives with two
    // bytes pending: it reports 0x80 0x00 as broken and is itself kept, so only six more bytes are
    // needed and 0x06 completes the frame. The next byte, 0x7F, has no start mark and is stray
    // again.
    const step steps[] = {
        {0x05, assembled::stray, {}},
        {0x80, assembled::more, {}},
        {0x00, assembled::more, {}},
        {0x81, assembled::broken, {0x80, 0x00}},
        {0x01, assembled::more, {}},
        {0x02, assembled::more, {}},
        {0x03, assembled::more, {}},
        {0x04, assembled::more, {}},
        {0x05, assembled::more, {}},
        {0x06, assembled::frame, {0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {0x7F, assembled::stray, {}},
        {0xFF, assembled::more, {}},
        {0xFF, assembled::broken, {0xFF}},
    };
    protocol::frame_assembler assembler;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const step& s = steps[i];
        SCOPED_TRACE("byte " + std::to_string(i));
        // One wrong verdict makes the later ones meaningless, because the assembler carries its
        // state along, so the test ends at the first.
        ASSERT_EQ(assembler.feed(s.byte), s.verdict);
        if (s.verdict == assembled::frame || s.verdict == assembled::broken) {
            // The size has to come from `taken_size`: a broken frame is shorter than a whole one,
            // here two bytes and then one.
            const std::uint8_t* taken = assembler.taken().at;
            EXPECT_EQ(std::vector<std::uint8_t>(taken, taken + assembler.taken_size()), s.taken);
        }
    }
    EXPECT_EQ(assembler.pending_size(), 1u);  // the last start mark begins a frame
}

}  // namespace
