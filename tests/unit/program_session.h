// Runs a program's entry in-process on the fake platform: standard input from a text, standard
// output kept line by line with the virtual time each line came out at, and guards that turn a
// program which has lost its way into a failed test instead of a hung one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"
#include "fake_platform.h"
#include "stdout_capture.h"

struct program_session {
    std::optional<int> status;  // none when the program had to be stopped
    std::vector<printed_line> lines;
};

// A program that spins without sleeping never reaches the point where it could be stopped, and
// the virtual clock stands still: past either limit the test binary is aborted.
struct spin_limits {
    std::chrono::seconds wall_time;
    long printed_lines;
};

inline void stdin_from(const std::string& input) {
    // Its own file: the tests of a binary may run in several processes at once.
    std::string path = testing::TempDir() + "program_input_XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_NE(fd, -1);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    EXPECT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    unlink(path.c_str());
}

// Runs `entry` with `input` on standard input. A program still running after `runaway_us` of
// virtual time is stopped at its next sleep.
inline program_session run_session(int (*entry)(), const std::string& input, long long runaway_us,
                                   std::optional<spin_limits> spin = std::nullopt) {
    stdin_from(input);
    std::atomic<long> printed = 0;
    program_session result;
    stdout_capture capture([&printed] {
        ++printed;
        return fake::now_us();
    });
    std::atomic<bool> finished = false;
    const auto started = std::chrono::steady_clock::now();
    std::jthread runner([&](std::stop_token token) {
        cancel_scope scope(token);
        try {
            result.status = entry();
        } catch (const cancelled&) {
        }
        finished = true;
    });
    while (!finished) {
        if (fake::now_us() > runaway_us) {
            runner.request_stop();
        }
        if (spin && (std::chrono::steady_clock::now() - started > spin->wall_time ||
                     printed > spin->printed_lines)) {
            std::fprintf(stderr, "the program neither ends nor sleeps on input \"%s\"\n",
                         input.c_str());
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runner.join();
    result.lines = capture.lines();
    return result;
}
