// The three programs as the process tests drive them: what makes each drive for good, and the
// frames that bring the robot to rest. A frame's text is robotsim's own (its trace's
// `describe_request`), with which the tests read the trace and print a frame in their failure
// messages.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "lib/arduino.h"
#include "lib/request.h"
#include "model/trace.h"
#include "protocol/gpio_pins.h"

inline std::vector<std::string> trace_meanings(const std::vector<arduino_message>& frames) {
    std::vector<std::string> out;
    for (const arduino_message& m : frames) {
        out.push_back(describe_request(m));
    }
    return out;
}

// How GoogleTest prints a frame in a failure message.
inline void PrintTo(const arduino_message& m, std::ostream* os) {
    *os << describe_request(m);
}

struct program_case {
    const char* name = "";
    const char* path = "";
    std::string input = {};                  // typed once the program has opened the link
    bool decide_held = false;                // buttondrive drives while the decide button is held
    arduino_message motion{};                // the request of the long motion under way
    std::vector<arduino_message> rest = {};  // what brings the robot to rest
    bool polls = false;                      // queries run-mode while it drives
    bool link_first = false;  // opens the link before the GPIO file, and so before its first line
    // Console input in the program's own terms, which would set the robot moving were it read.
    std::string probe = {};
    // Without console input, and told by the controller that the batteries are flat, it ends
    // with the robot brought to rest; otherwise it ends having sent nothing.
    bool rests_unattended = false;
    friend void PrintTo(const program_case& c, std::ostream* os) { *os << c.name; }
};

// Each drives for good against the stand-in: buttondrive while decide is held, benchcheck's test
// course v3 and autocourse's course 3 on their first leg, which the stand-in never ends. Under
// robotsim, test course v3 is 3 s on its first 90 cm, polling all the while, and course 3 is 2 s
// on its 60 cm lead-in, polling beside the battery watch. benchcheck's probe is its hand test (a
// straight run of 25 cm/s for 100 cm), buttondrive's a pair of speeds.
inline const program_case buttondrive_case{.name = "buttondrive",
                                           .path = BUTTONDRIVE,
                                           .input = "30\n90\n",
                                           .decide_held = true,
                                           .motion = {request_straight, 30, 30000},
                                           .rest = {{request_stop, 0, 0}, {request_line, 0, 0}},
                                           .polls = false,
                                           .link_first = true,
                                           .probe = "30\n45\n",
                                           .rests_unattended = true};
inline const program_case benchcheck_case{
    .name = "benchcheck",
    .path = BENCHCHECK,
    .input = "5\n30\n",
    .decide_held = false,
    .motion = {request_straight, 30, 90},
    .rest = {{request_stop, 0, 0}, {request_line, 0, 0}, {request_marker, 0, 0}},
    .polls = true,
    .link_first = true,
    .probe = "3\n1\n25\n100\n",
    .rests_unattended = false};
inline const program_case autocourse_case{
    .name = "autocourse",
    .path = AUTOCOURSE,
    .input = "",
    .decide_held = false,
    .motion = {request_straight, 30, 60},
    .rest = {{request_stop, 0, 0}, {request_line, 0, 0}, {request_marker, 0, 0}},
    .polls = true,
    .link_first = false,
    .probe = "",
    .rests_unattended = true};
// The whole run of a program that drives on until it is stopped.
inline std::vector<arduino_message> motion_then_rest(const program_case& c) {
    std::vector<arduino_message> frames = {c.motion};
    frames.insert(frames.end(), c.rest.begin(), c.rest.end());
    return frames;
}

inline const program_case all_programs[] = {buttondrive_case, benchcheck_case, autocourse_case};

// The square course prints while it drives, where the others are silent: the runs whose output
// goes away take it.
inline const program_case benchcheck_square_case{
    .name = "benchcheck_square",
    .path = BENCHCHECK,
    .input = "1\n1\n",
    .decide_held = false,
    .motion = {request_straight, 30, 100},
    .rest = {{request_stop, 0, 0}, {request_line, 0, 0}, {request_marker, 0, 0}},
    .polls = false,
    .link_first = true,
    .probe = "",
    .rests_unattended = false};
