// The three programs under way against the controller stand-in, and the check that ends every
// test of how they come to rest: the last frames on the link are exactly the rest frames, whole,
// with nothing after them.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "controller_peer.h"
#include "request.h"

using namespace std::chrono_literals;

constexpr int decide_pin = 12;

struct program_case {
    const char* name;
    const char* program;
    std::string input;              // typed once the program has opened the link
    bool decide_held;               // buttondrive drives while the decide button is held
    std::string motion;             // the request of the long motion under way
    std::vector<std::string> rest;  // what brings the robot to rest
    bool polls;                     // queries run-mode while it drives
    friend void PrintTo(const program_case& c, std::ostream* os) { *os << c.name; }
};

// Each drives for good against the stand-in: buttondrive while decide is held, benchcheck's test
// course v3 and autocourse's course 3 on their first leg, which the stand-in never ends.
inline const program_case buttondrive_case{
    "buttondrive", BUTTONDRIVE, "30\n90\n", true, "straight 30 30000", {"stop", "line 0"}, false};
inline const program_case benchcheck_case{
    "benchcheck", BENCHCHECK, "5\n30\n", false, "straight 30 90", {"stop", "line 0", "marker 0"},
    true};
inline const program_case autocourse_case{
    "autocourse", AUTOCOURSE, "", false, "straight 30 60", {"stop", "line 0", "marker 0"}, true};
inline const program_case all_programs[] = {buttondrive_case, benchcheck_case, autocourse_case};
// The square course prints while it drives, where the others are silent: the runs whose output
// goes away take it.
inline const program_case benchcheck_square_case{"benchcheck_square",
                                                 BENCHCHECK,
                                                 "1\n1\n",
                                                 false,
                                                 "straight 30 100",
                                                 {"stop", "line 0", "marker 0"},
                                                 false};

// The seed of a test's random moments: anew each run, and printed, so that a failing run can be
// told apart and repeated with ROBOT_TEST_SEED.
inline unsigned test_seed() {
    const char* given = std::getenv("ROBOT_TEST_SEED");
    const unsigned seed =
        given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    std::printf("ROBOT_TEST_SEED=%u\n", seed);
    return seed;
}

// Until the program's motion is under way; false if it never is.
inline bool wait_until_moving(controller_peer& peer, const program_case& c) {
    if (c.decide_held) {
        peer.set_pin(decide_pin, true);  // held from the first poll of the buttons on
    }
    return peer.wait_for(request_straight, 1, 20s);
}

// The whole check of a run that ended with the robot brought to rest.
inline void expect_rest_at_end(controller_peer& peer, const program_case& c) {
    peer.settle();
    const std::vector<std::string> names = frame_names(peer.frames());
    EXPECT_EQ(peer.broken_bytes(), 0) << testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), c.motion), names.end())
        << "the robot never got under way: " << testing::PrintToString(names);
    ASSERT_GE(names.size(), c.rest.size()) << testing::PrintToString(names);
    EXPECT_THAT(
        std::vector<std::string>(names.end() - static_cast<long>(c.rest.size()), names.end()),
        testing::ElementsAreArray(c.rest))
        << "all frames: " << testing::PrintToString(names);
}

// A child's child that loses its parent comes to this process, so that its end can be read.
inline void adopt_orphans() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

inline bool under_emulator() {
    return std::getenv("ROBOT_TEST_EMULATOR") != nullptr;
}

// A program started directly against the stand-in, its input given at once and ended.
struct direct_run {
    // `out`, `err`: the descriptors for the program's standard output and error, /dev/null when
    // -1; `ignored`: signals it starts with ignored; `own_group`: see program_streams.
    explicit direct_run(const program_case& c, int out = -1, std::vector<int> ignored = {},
                        int err = -1, bool own_group = false) {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        if (write(input[1], c.input.data(), c.input.size()) !=
            static_cast<ssize_t>(c.input.size())) {
            throw std::runtime_error("input");
        }
        close(input[1]);
        pid = start_program({c.program}, peer, {input[0], out, err, std::move(ignored), own_group});
        close(input[0]);
    }
    direct_run(const direct_run&) = delete;
    direct_run& operator=(const direct_run&) = delete;
    ~direct_run() {
        if (!status) {
            kill(pid, SIGKILL);
            wait_child(pid, 10s);
        }
    }

    std::optional<int> wait_end(std::chrono::milliseconds limit = 20s) {
        if (!status) {
            status = wait_child(pid, limit);
        }
        return status;
    }

    controller_peer peer;
    pid_t pid = -1;
    std::optional<int> status;
};
