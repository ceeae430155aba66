// robotsim: runs one of the robot's programs on the desk, against a simulated motor controller
// and push-button panel, and draws the course it drove.
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "run/options.h"
#include "session.h"

namespace {

constexpr int usage_error = 2;
constexpr int setup_failed = 125;
constexpr int cannot_run = 126;
constexpr int not_found = 127;

// Ends robotsim as the program ended: with its exit status, or killed by the same signal.
int end_like(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    const int sig = WTERMSIG(wait_status);
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(sig);
    return 128 + sig;  // a signal that does not end a process by default
}

}  // namespace

int main(int argc, char** argv) {
    const parsed_options parsed = parse_options(argc, argv);
    if (parsed.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "robotsim: %s\nTry 'robotsim --help'.\n", parsed.error.c_str());
        return usage_error;
    }
    const session_end end = run_session(*parsed.options);
    if (end.started) {
        return end_like(end.wait_status);
    }
    if (end.start_error == 0) {
        return setup_failed;
    }
    std::fprintf(stderr, "robotsim: cannot start %s: %s\n", parsed.options->command.front().c_str(),
                 std::strerror(end.start_error));
    return end.start_error == ENOENT ? not_found : cannot_run;
}
