// Random scenarios run against the model and against the firmware, and what the two runs of one
// scenario must share: the same requests in the same order, replies of the same meaning, the same
// console output and exit status, the same marks, and the end pose within 0.5 cm and 0.5 degree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware_runs.h"

// robotsim's options that set the run's clock, for both runs of every scenario.
inline const std::vector<std::string> campaign_clock = {};

inline bool campaign_in_virtual_time() {
    return !campaign_clock.empty();
}

struct scenario {
    std::uint64_t seed;  // the one number it is made from
    std::string program;
    std::vector<std::string> flags;  // robotsim's options, the same for both runs
    std::string input;               // typed once, all of it up front
    // What it gives follows the moments at which the program sent its frames: its end pose (a
    // button held for as long as the script holds it, a motion cut short when a reply's wait
    // gives up) and which replies a fault takes. Only a shared clock makes those the same in both
    // runs.
    bool timed = false;
};

// The scenario made from `seed`: a button script for buttondrive, a request typed into
// benchcheck's hand test, or one of benchcheck's short test courses, and now and then one of
// robotsim's faults.
scenario make_scenario(std::uint64_t seed);

// The seed of the scenario after the one made from `seed`.
std::uint64_t next_scenario_seed(std::uint64_t seed);

// The shell command that replays the scenario's run, against the firmware or the model.
std::string replay_command(const scenario& s, bool firmware);

// Both runs of the scenario, at once.
compared_runs run_scenario(const scenario& s);

// Where the two runs differ, one line each; none when they agree.
std::vector<std::string> disagreements(const scenario& s, const compared_runs& runs);
