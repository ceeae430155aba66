// The signal relay with a real program: robotsim's signals reach the program once while it runs;
// once it has ended and been waited for, a signal is robotsim's own (a page that stays after the
// run ends robotsim by it) and is sent to no process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "child.h"
#include "run_fixture.h"
#include "signals.h"

namespace {

TEST(signal_relay, passes_a_signal_on_while_the_program_runs_and_keeps_it_once_it_has_gone) {
    sim_clock clock;
    event_loop loop(clock);
    keeping_output out;
    signal_relay relay(loop, out, clock);
    ASSERT_TRUE(relay.open());
    loop.add(relay);
    heartbeat beat(clock);  // so that a signal that is never seen ends the test at its limit
    loop.add(beat);
    const auto turn_until = [&](auto done) {
        const double limit = clock.now() + 10;
        while (!done() && clock.now() < limit) {
            if (!loop.wait()) {
                return false;
            }
        }
        return done();
    };
    child_process child;
    ASSERT_TRUE(start_program(
        {"/bin/sh", "-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.02; done"}, "/",
        false, &child));
    relay.follow(child.pid);
    char ready[6] = {};
    ASSERT_EQ(read(child.output, ready, 6), 6) << "the program never got ready";

    kill(getpid(), SIGTERM);
    ASSERT_TRUE(turn_until([&] { return relay.program_status().has_value(); }));
    const int status = *relay.program_status();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_FALSE(relay.end_asked());

    kill(getpid(), SIGTERM);
    ASSERT_TRUE(turn_until([&] { return relay.end_asked(); }));
    EXPECT_EQ(*relay.program_status(), status);
    int passed_on = 0;
    for (const kept_event& e : out.events) {
        passed_on += e.meaning == std::string("passed on ") + strsignal(SIGTERM);
    }
    EXPECT_EQ(passed_on, 1);
    close(child.output);
}

}  // namespace
