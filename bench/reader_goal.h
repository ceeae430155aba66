// The frame reader's goal, on a pseudo-terminal as on the robot and in memory alike: a frame read
// in at most 1 % of the time the frame itself takes on the line (7 bytes of 10 bits, 8N1, at
// 115200 baud: about 608 us), so that reading is never what holds a reply up.
#pragma once

#include <string>

#include "bench/table.h"
#include "protocol/frame_codec.h"
#include "protocol/serial_line.h"

constexpr double frame_line_time_ns = protocol::frame_size * 10 * 1e9 / protocol::baud;
constexpr double reader_goal_ns = frame_line_time_ns / 100;

// The row of a reader that took `ns_per_frame`; `more` follows the figure in its cell.
inline void reader_row(const std::string& figure, double ns_per_frame, const std::string& more,
                       const std::string& note) {
    table_row(figure,
              format("%.1f ns/frame, %.3f %% of a frame's line time%s", ns_per_frame,
                     100 * ns_per_frame / frame_line_time_ns, more.c_str()),
              format("≤ 1 %% of a frame's line time (%.1f µs)", reader_goal_ns / 1000),
              ns_per_frame <= reader_goal_ns, note);
}
