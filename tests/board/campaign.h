// Random scenarios run against the model and against the firmware, and what the two runs of one
// scenario must share: the same requests in the same order, replies of the same meaning, the same
// console output and exit status, the same marks, and the end pose within 0.5 cm and 0.5 degree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/board/firmware_runs.h"

struct scenario {
    std::uint64_t seed;  // the one number it is made from
    std::string program;
    std::vector<std::string> flags;  // robotsim's options, the same for both runs
    std::string input;               // typed once, all of it up front
};

// The scenario made from `seed`: a button script for buttondrive, a request typed into
// benchcheck's hand test, or one of benchcheck's short test courses, and now and then one of
// robotsim's faults.
scenario make_scenario(std::uint64_t seed);

// The seed of the scenario after the one made from `seed`.
std::uint64_t next_scenario_seed(std::uint64_t seed);

// The shell command that replays the scenario's run, against the firmware or the model.
std::string replay_command(const scenario& s, bool firmware);

// Both runs of the scenario, at once, each in virtual time: the moments of the frames are the
// same in both, and the scenario gives the same runs every time.
compared_runs run_scenario(const scenario& s);

// Where the two runs differ, one line each; none when they agree.
std::vector<std::string> disagreements(const compared_runs& runs);
