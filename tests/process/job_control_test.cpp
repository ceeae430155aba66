// Background jobs of an interactive shell, as a user meets them: a job that reads its terminal,
// or writes to it under `stty tostop`, is stopped as any program is, after the robot has been
// brought to rest, and goes on at `fg`; a read that fails is never taken as the end of input.
#include "lib/guardian.h"
#include "tests/process/direct_run.h"
#include "tests/process/shell_terminal.h"

namespace {

// Until `pid` is in the state `state` (T stopped, S sleeping, ...); false if not within `limit`.
bool wait_state(pid_t pid, char state, std::chrono::seconds limit) {
    for (auto give_up = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
        const std::optional<proc_reading> r = read_proc(pid);
        if (r && r->state == state) {
            return true;
        }
    }
    return false;
}

// Until `jobs` shows the shell's word for a job's state; false if not within 20 s. In its POSIX
// mode bash names the signal that stopped a job ("Stopped(SIGTTIN)").
bool jobs_show(shell_terminal& terminal, const std::string& word) {
    for (int i = 0; i < 20; ++i) {
        terminal.type("jobs\n");
        if (terminal.wait_shown(word, 1s)) {
            return true;
        }
    }
    return false;
}

std::size_t count_of(const controller_peer& peer, std::int16_t code) {
    const std::vector<arduino_message> frames = peer.frames();
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [code](const arduino_message& m) { return m.code == code; }));
}

// Once a job has stopped with the robot at rest: nothing is sent while it stays stopped.
void expect_stopped_at_rest(controller_peer& peer, const program_case& c, pid_t job,
                            const arduino_message& done_before) {
    expect_rest_after(peer, c, done_before);
    const std::size_t at_rest = peer.frames().size();
    std::this_thread::sleep_for(300ms);
    peer.settle();
    EXPECT_EQ(peer.frames().size(), at_rest) << testing::PrintToString(peer.frames());
    EXPECT_TRUE(wait_state(job, 'T', 1s)) << "no longer stopped";
}

// `benchcheck &` reads its menu choice in the background: stopped by SIGTTIN, not ended.
TEST(background_job, that_reads_its_terminal_is_stopped_and_reads_after_fg) {
    controller_peer peer;
    shell_terminal terminal;
    ASSERT_TRUE(terminal.wait_shown("$ "));
    terminal.type("set -o posix\n");
    std::string line = command_line(peer, BENCHCHECK);
    line.insert(line.size() - 1, " &");
    terminal.type(line);
    const pid_t job = terminal.job();
    ASSERT_GT(job, 0) << terminal.shown();
    ASSERT_TRUE(wait_state(job, 'T', 20s)) << terminal.shown();
    ASSERT_TRUE(jobs_show(terminal, "Stopped(SIGTTIN)")) << terminal.shown();
    // Nothing was moving: rest frames are all it has sent (perhaps twice, when the watch thread
    // saw the kernel's signal waiting before the reading thread took it and passed it on).
    expect_stopped_at_rest(peer, benchcheck_case, job, {request_stop, 0, 0});
    for (const arduino_message& m : peer.frames()) {
        EXPECT_NE(std::find(benchcheck_case.rest.begin(), benchcheck_case.rest.end(), m),
                  benchcheck_case.rest.end())
            << testing::PrintToString(peer.frames());
    }

    // In the foreground its read goes on: the hand test takes the choice typed now.
    terminal.type("fg\n");
    std::this_thread::sleep_for(300ms);
    terminal.type("3\n1\n25\n100\n");
    ASSERT_TRUE(peer.wait_for(request_straight, 1, 20s)) << terminal.shown();
    terminal.type("echo status=$?\n");
    EXPECT_TRUE(terminal.wait_shown("status=0")) << terminal.shown();
    peer.settle();
    EXPECT_EQ(peer.frames().back(), (arduino_message{request_straight, 25, 100}))
        << testing::PrintToString(peer.frames());
}

// Ctrl-Z at a speed prompt, then `bg`: the read in the background stops it again, and after
// `fg` the speeds typed drive the robot.
TEST(background_job, sent_to_the_background_at_a_prompt_is_stopped_again) {
    controller_peer peer;
    shell_terminal terminal;
    ASSERT_TRUE(terminal.wait_shown("$ "));
    terminal.type("set -o posix\n");
    terminal.type(command_line(peer, BUTTONDRIVE));
    ASSERT_TRUE(terminal.wait_shown("str_speed? [cm/s]")) << terminal.shown();
    const pid_t job = terminal.job();
    ASSERT_GT(job, 0);
    terminal.type("\x1a");
    ASSERT_TRUE(terminal.wait_shown("Stopped")) << terminal.shown();
    terminal.type("bg\n");
    ASSERT_TRUE(wait_state(job, 'T', 20s)) << terminal.shown();
    ASSERT_TRUE(jobs_show(terminal, "Stopped(SIGTTIN)")) << terminal.shown();
    expect_stopped_at_rest(peer, buttondrive_case, job, {request_stop, 0, 0});

    terminal.type("fg\n");
    std::this_thread::sleep_for(300ms);
    terminal.type("30\n90\n");
    peer.set_pin(protocol::decide_pin, true);
    ASSERT_TRUE(peer.wait_for(request_straight, 1, 20s)) << terminal.shown();
    terminal.type("\x03");
    terminal.type("echo status=$?\n");
    EXPECT_TRUE(terminal.wait_shown("status=130")) << terminal.shown();
    expect_rest_at_end(peer, buttondrive_case);
}

// Under `stty tostop` a course sent to the background drives only until its next line (the
// battery watch's, within about 2 s): then it comes to rest and stops, and goes on at `fg`.
TEST(background_job, that_writes_under_tostop_is_stopped_at_rest) {
    controller_peer peer;
    shell_terminal terminal;
    ASSERT_TRUE(terminal.wait_shown("$ "));
    terminal.type("set -o posix\n");
    terminal.type("stty tostop\n");
    terminal.type(command_line(peer, AUTOCOURSE));
    ASSERT_TRUE(wait_until_moving(peer, autocourse_case)) << terminal.shown();
    const pid_t job = terminal.job();
    ASSERT_GT(job, 0);
    terminal.type("\x1a");
    ASSERT_TRUE(terminal.wait_shown("Stopped")) << terminal.shown();
    ASSERT_TRUE(wait_state(job, 'T', 20s));
    peer.settle();
    const std::size_t at_ctrl_z = peer.frames().size();
    terminal.type("bg\n");
    ASSERT_TRUE(jobs_show(terminal, "Stopped(SIGTTOU)")) << terminal.shown();
    ASSERT_TRUE(wait_state(job, 'T', 20s));
    peer.settle();
    ASSERT_GT(peer.frames().size(), at_ctrl_z) << "sent nothing in the background";
    expect_stopped_at_rest(peer, autocourse_case, job, autocourse_case.motion);

    terminal.type("fg\n");
    const std::size_t polls = count_of(peer, request_runmode_query);
    EXPECT_TRUE(peer.wait_for(request_runmode_query, polls + 3, 20s))
        << "the course does not go on";
    terminal.type("\x03");
    terminal.type("echo status=$?\n");
    EXPECT_TRUE(terminal.wait_shown("status=130")) << terminal.shown();
    expect_rest_at_end(peer, autocourse_case);
}

// A background job whose process group no shell can continue (started from a subshell that has
// gone) gets EIO from its read: a failure, said and seen in the status, never the end of input.
class orphaned_reader : public testing::Test {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }
};

TEST_F(orphaned_reader, ends_with_a_failure_and_sends_nothing) {
    controller_peer peer;
    shell_terminal terminal;
    ASSERT_TRUE(terminal.wait_shown("$ "));
    terminal.type("set -o posix\n");
    std::string line = command_line(peer, BENCHCHECK);
    line.pop_back();
    // The inner subshell waits until the outer one has gone and the shell has the terminal back.
    terminal.type("( (sleep 0.5; " + line + " </dev/tty) & )\n");
    ASSERT_TRUE(terminal.wait_shown("Arduino opened")) << terminal.shown();
    pid_t program = -1;
    for (auto give_up = std::chrono::steady_clock::now() + 10s;
         program < 0 && std::chrono::steady_clock::now() < give_up;
         std::this_thread::sleep_for(10ms)) {
        // The program's guardian comes to this process too when it ends: it is not the program.
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid <= 0) {
            continue;
        }
        const std::optional<proc_reading> r = read_proc(ended.si_pid);
        const bool guardian = r && r->name == guardian_name;
        int status = 0;
        const pid_t got = waitpid(ended.si_pid, &status, 0);
        if (got > 0 && !guardian) {
            EXPECT_TRUE(WIFEXITED(status)) << describe_status(status);
            EXPECT_EQ(WEXITSTATUS(status), 255) << terminal.shown();
            program = got;
        }
    }
    ASSERT_GT(program, 0) << "the program has not ended: " << terminal.shown();
    EXPECT_TRUE(terminal.wait_shown("failed to read standard input: Input/output error"))
        << terminal.shown();
    peer.settle();
    EXPECT_TRUE(peer.requests().empty()) << testing::PrintToString(peer.frames());
}

}  // namespace
