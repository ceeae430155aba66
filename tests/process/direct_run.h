// The three programs under way against the controller stand-in, and the check that ends every
// test of how they come to rest: the last frames on the link are exactly the rest frames, whole,
// with nothing after them.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/controller_peer.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

using namespace std::chrono_literals;

// The seed of a test's random moments: anew each run, and printed, so that a failing run can be
// told apart and repeated with ROBOT_TEST_SEED.
inline unsigned test_seed() {
    const char* given = std::getenv("ROBOT_TEST_SEED");
    const unsigned seed =
        given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    std::printf("ROBOT_TEST_SEED=%u\n", seed);
    return seed;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizer_build = true;
#else
inline constexpr bool sanitizer_build = false;
#endif

// Ended as the signal `sig` ends a program once the program's own handling is done: by that
// signal, or, in a sanitizer build where the sanitizer takes a fault (SIGSEGV, SIGBUS, SIGFPE),
// by the sanitizer's report and a failing exit status.
inline bool took_its_course(const std::optional<int>& status, int sig) {
    const bool sanitizer_takes = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
    return ended_by_signal(status, sig) || (sanitizer_build && sanitizer_takes && status &&
                                            WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
}

// Until the program's motion is under way; false if it never is.
inline bool wait_until_moving(controller_peer& peer, const program_case& c) {
    if (c.decide_held) {
        peer.set_pin(protocol::decide_pin, true);  // held from the first poll of the buttons on
    }
    return peer.wait_for(request_straight, 1, 20s);
}

// The check of a run that ended with the robot brought to rest: whole frames, the rest frames
// last, and `done_before` among those before them.
inline void expect_rest_after(controller_peer& peer, const program_case& c,
                              const arduino_message& done_before) {
    peer.settle();
    const std::vector<arduino_message> frames = peer.frames();
    EXPECT_EQ(peer.broken_bytes(), 0) << testing::PrintToString(frames);
    EXPECT_NE(std::find(frames.begin(), frames.end(), done_before), frames.end())
        << testing::PrintToString(done_before) << " never came: " << testing::PrintToString(frames);
    ASSERT_GE(frames.size(), c.rest.size()) << testing::PrintToString(frames);
    EXPECT_THAT(
        std::vector<arduino_message>(frames.end() - static_cast<long>(c.rest.size()), frames.end()),
        testing::ElementsAreArray(c.rest))
        << "all frames: " << testing::PrintToString(frames);
}

// The whole check of a run that ended with the robot brought to rest after it got under way.
inline void expect_rest_at_end(controller_peer& peer, const program_case& c) {
    expect_rest_after(peer, c, c.motion);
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
    // `out`, `err`: the program's standard output and error (see start_options); `ignored`:
    // signals it starts with ignored; `group`: its process group.
    explicit direct_run(const program_case& c, int out = null_stream, std::vector<int> ignored = {},
                        int err = null_stream, process_group group = process_group::same) {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        if (write(input[1], c.input.data(), c.input.size()) !=
            static_cast<ssize_t>(c.input.size())) {
            throw std::runtime_error("input");
        }
        close(input[1]);
        pid = start_process({c.path}, {.in = input[0],
                                       .out = out,
                                       .err = err,
                                       .env = {{"ROBOT_SIM_DIR", peer.sim_dir()}},
                                       .group = group,
                                       .ignored = std::move(ignored)});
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
