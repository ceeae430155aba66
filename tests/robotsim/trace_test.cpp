// What a user reads in the trace: whole lines for known frames both ways, and the bytes that do
// not make a frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/arduino.h"
#include "model/frame_reader.h"
#include "model/trace.h"
#include "protocol/request_codes.h"

namespace {

// Marks the bytes as a whole frame without passing them through frame_reader, so the cases that
// use it test the wording alone and not the cutting of the stream.
wire_event frame_of(std::vector<std::uint8_t> bytes) {
    return {wire_event::kind::frame, std::move(bytes)};
}

// The encoding runs in two steps, encode2 on the message and then encode1 on its result, which
// gives the bytes in the order they have on the wire.
std::vector<std::uint8_t> bytes_of(arduino_message m) {
    const arduino_frame f = arduino_encode1(arduino_encode2(m));
    return {f.begin(), f.end()};
}

// Seven bytes with seven data bits each hold 49 bits, and three 16-bit numbers fill 48, so the
// lowest bit of the last byte carries nothing: 0x48 becomes 0x49 and the numbers stay the same.
// The frame is taken by value, so the caller's copy is untouched.
std::vector<std::uint8_t> spare_bit_set(std::vector<std::uint8_t> frame) {
    frame.back() |= 1;
    return frame;
}

struct incoming_line {
    std::vector<std::uint8_t> bytes;
    const char* meaning;
    // GoogleTest finds this by the argument's type and prints the meaning for a failed case
    // instead of a dump of the object's bytes.
    friend void PrintTo(const incoming_line& c, std::ostream* os) { *os << c.meaning; }
};

class requests : public testing::TestWithParam<incoming_line> {};

TEST_P(requests, read_as_the_program_meant_them) {
    EXPECT_EQ(describe_incoming(frame_of(GetParam().bytes)), GetParam().meaning);
}

// The arguments are signed 16-bit numbers: -25536 has the same bits as 40000 (40000 - 65536). The
// last case is written as raw bytes. Without each byte's top bit, FF 7F 60 starts with sixteen
// ones, code -1; the next sixteen bits give 20, and the sixteen after them are a one followed by
// zeros, -32768.
INSTANTIATE_TEST_SUITE_P(
    known_frames, requests,
    testing::Values(incoming_line{bytes_of({request_straight, 30, 100}), "straight 30 cm/s 100 cm"},
                    incoming_line{bytes_of({request_straight, 20, -20}), "straight 20 cm/s -20 cm"},
                    incoming_line{bytes_of({request_turn, 30, 90}), "turn 30 deg/s 90 deg"},
                    incoming_line{bytes_of({request_turn, 30, -25536}), "turn 30 deg/s -25536 deg"},
                    incoming_line{bytes_of({request_straight, 0, 100}),
                                  "straight 0 cm/s 100 cm (speed 0: never ends)"},
                    incoming_line{bytes_of({request_stop, 0, 0}), "stop"},
                    incoming_line{bytes_of({request_marker, 95, 0}), "marker 95"},
                    incoming_line{bytes_of({request_line, 50, 0}), "line 50"},
                    incoming_line{bytes_of({request_runmode_query, 0, 0}), "run-mode?"},
                    incoming_line{bytes_of({request_dist_query, 0, 0}), "distance?"},
                    incoming_line{bytes_of({request_batt_query, 0, 0}), "battery?"},
                    incoming_line{spare_bit_set(bytes_of({request_straight, 30, 100})),
                                  "straight 30 cm/s 100 cm (spare bit set)"},
                    incoming_line{{0xFF, 0x7F, 0x60, 0x01, 0x24, 0x00, 0x00},
                                  "unknown code -1 (20, -32768), ignored"}));

// A reply does not say which query it answers, so the query's code is passed beside it and chooses
// the wording. For the run mode the first number is itself a request code and the second a speed
// that keeps its sign; battery values are in hundredths, 845 reading as 8.45.
TEST(replies, say_what_the_query_was_answered) {
    EXPECT_EQ(describe_reply(request_runmode_query, {request_turn, 30, 0}),
              "run-mode? -> turn, speed 30");
    EXPECT_EQ(describe_reply(request_runmode_query, {request_straight, 20, 0}),
              "run-mode? -> straight, speed 20");
    EXPECT_EQ(describe_reply(request_runmode_query, {request_stop, -5, 0}),
              "run-mode? -> at rest, speed -5");
    EXPECT_EQ(describe_reply(request_batt_query, {845, 845, 798}), "battery? -> 8.45, 7.98");
    EXPECT_EQ(describe_reply(request_dist_query, {130, 130, 0}), "distance? -> 130 cm");
}

TEST(lines, time_direction_bytes_and_meaning) {
    // Bits by hand: 80 00 40 gives code 2 in its first sixteen data bits, the five left over with
    // 01 and the top four of 70 give 30, and the rest gives 100 and the spare bit.
    const std::uint8_t frame[] = {0x80, 0x00, 0x40, 0x01, 0x70, 0x01, 0x48};
    EXPECT_EQ(trace_line(12.3456, from_program, frame, "straight 30 cm/s 100 cm"),
              "   12.346 prog>ctl 80 00 40 01 70 01 48  straight 30 cm/s 100 cm\n");
    const std::uint8_t reply[] = {0x80, 0x00, 0x60, 0x01, 0x70, 0x00, 0x00};
    EXPECT_EQ(trace_line(0.0504, from_controller, reply, "run-mode? -> turn, speed 30"),
              "    0.050 ctl>prog 80 00 60 01 70 00 00  run-mode? -> turn, speed 30\n");
}

TEST(lines, go_to_the_trace_file_as_written) {
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // X's.
    char name[] = "/tmp/robotsim-trace-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    {
        // The inner block ends the log's life before the file is read back; text still held in the
        // stream's buffer would be missing from the comparison.
        trace_log log(fdopen(fd, "w"));
        const std::uint8_t stray[] = {0x12, 0x34};
        // Two bytes are padded to the width of seven, so that the meanings stay in one column; a
        // note, which has no bytes, starts its text there too.
        log.bytes(1.5, from_program, stray,
                  describe_incoming({wire_event::kind::stray, {0x12, 0x34}}));
        log.note(2.25, "end of straight");
    }
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(name);
    EXPECT_EQ(text.str(),
              "    1.500 prog>ctl 12 34                 stray bytes without a start mark\n"
              "    2.250 ctl                            end of straight\n");
}

using kind = wire_event::kind;

struct stream_case {
    const char* name;
    // Each inner vector is handed over in one feed, so a case also fixes where the reads split the
    // stream.
    std::vector<std::vector<std::uint8_t>> reads;
    std::vector<wire_event::kind> events;
    bool cut_at_end;
    friend void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }
};

class reader : public testing::TestWithParam<stream_case> {};

TEST_P(reader, cuts_the_stream_at_start_marks) {
    const stream_case& c = GetParam();
    // One reader serves all the reads of a case, since it has to carry an unfinished frame from
    // one feed to the next: 3 bytes and then 4 make one frame.
    frame_reader r;
    std::vector<kind> seen;
    for (const auto& bytes : c.reads) {
        for (const wire_event& e : r.feed(bytes)) {
            seen.push_back(e.what);
        }
    }
    EXPECT_EQ(seen, c.events);
    // Bytes still waiting at the end give no event from feed, as the rest might yet come; only
    // finish reports them.
    EXPECT_EQ(r.finish().has_value(), c.cut_at_end);
}

// Neighbouring strays make one event, not one for each byte. The lambda's names become part of the
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    streams, reader,
    testing::Values(
        stream_case{"one_frame", {{0x80, 0, 0x20, 0, 0, 0, 0}}, {kind::frame}, false},
        stream_case{"frame_over_two_reads", {{0x80, 0, 0x20}, {0, 0, 0, 0}}, {kind::frame}, false},
        stream_case{"back_to_back",
                    {{0x80, 0, 0x20, 0, 0, 0, 0, 0x80, 1, 0x20, 0, 0, 0, 0}},
                    {kind::frame, kind::frame},
                    false},
        stream_case{"strays_then_frame",
                    {{0x11, 0x22, 0x80, 0, 0x20, 0, 0, 0, 0}},
                    {kind::stray, kind::frame},
                    false},
        stream_case{"cut_short_by_a_start_mark",
                    {{0x80, 0, 0x40}, {0x80, 1, 0x20, 0, 0, 0, 0}},
                    {kind::broken, kind::frame},
                    false},
        stream_case{"cut_short_by_the_end", {{0x80, 0, 0x40}}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(reader, keeps_the_bytes_of_a_broken_frame_and_the_new_frame_whole) {
    frame_reader r;
    // The second 0x80 comes after three bytes. It ends the broken frame but belongs to the new
    // one, which needs it to have its seven bytes: 3 + 7 = 10.
    const auto events = r.feed(
        std::vector<std::uint8_t>{0x80, 0x00, 0x40, 0x80, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, (std::vector<std::uint8_t>{0x80, 0x00, 0x40}));
    EXPECT_EQ(describe_incoming(events[0]), "broken frame: 3 of 7 bytes, cut short");
    EXPECT_EQ(describe_incoming(events[1]), "line 0");
}

}  // namespace
