// A program run in the foreground of an interactive shell whose terminal is then closed: the
// shell passes its hang-up on to the job, and the kernel sends the job one more as the shell's
// session ends, two SIGHUPs close together.
#pragma once

#include "tests/process/direct_run.h"
#include "tests/process/shell_terminal.h"

// Hangs up `after` the motion got under way (once the program's `polls`-th query has come when
// it polls), then checks the end. Needs adopt_orphans().
inline void hang_up_while_moving(const program_case& c, std::size_t polls,
                                 std::chrono::milliseconds after) {
    controller_peer peer;
    shell_terminal terminal;
    ASSERT_TRUE(terminal.wait_shown("$ ")) << terminal.shown();
    terminal.type(command_line(peer, c.path));
    ASSERT_TRUE(terminal.wait_shown("Arduino opened")) << terminal.shown();
    terminal.type(c.input);
    const pid_t job = terminal.job();
    ASSERT_GT(job, 0) << "the shell runs no job";
    ASSERT_TRUE(wait_until_moving(peer, c)) << terminal.shown();
    if (c.polls) {
        ASSERT_TRUE(peer.wait_for(request_runmode_query, polls, 20s));
    }
    std::this_thread::sleep_for(after);
    terminal.hang_up();
    const std::optional<int> status = wait_orphan(job, 20s);
    if (status) {
        EXPECT_TRUE(ended_by_signal(status, SIGHUP)) << describe_status(status);
    } else {
        ASSERT_NE(kill(job, 0), 0) << "still running after its terminal was closed";
    }
    expect_rest_at_end(peer, c);
}
