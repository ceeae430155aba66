#include "run/child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

struct pipe_pair {
    int fds[2] = {-1, -1};
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    ~pipe_pair() {
        const int saved = errno;
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        errno = saved;
    }
    int take(int end) {
        const int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

// In the forked child: only async-signal-safe calls until the exec. A failure goes back to
// robotsim as the errno on `report`.
[[noreturn]] void become_child(char* const* argv, pid_t robotsim, const child_start& how,
                               int report) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, how.death_signal);
    if (getppid() != robotsim) {
        _exit(127);  // robotsim is gone already
    }
    // Passing through SIG_IGN drops what is pending: a signal sent to robotsim's group before the
    // setpgid reached robotsim too, which passes it on. SIGPIPE robotsim ignores for itself.
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                    SIGTSTP, SIGCONT}) {
        struct sigaction now {};
        if (sig == SIGPIPE || (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)) {
            signal(sig, SIG_IGN);
            signal(sig, SIG_DFL);
        }
    }
    signal(SIGTTOU, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if ((how.output < 0 || dup2(how.output, STDOUT_FILENO) >= 0) &&
        (how.input < 0 || dup2(how.input, STDIN_FILENO) >= 0)) {
        execvp(argv[0], argv);
    }
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(report, &error, sizeof error);
    _exit(127);
}

}  // namespace

pid_t start_child(const child_start& how) {
    pipe_pair report;
    if (how.command.empty() || !report.open()) {
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& arg : how.command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t robotsim = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        become_child(argv.data(), robotsim, how, report.fds[1]);
    }
    setpgid(pid, pid);  // as the child does: whichever runs first, no signal finds it in ours
    close(report.take(1));
    int error = 0;
    ssize_t n = 0;
    do {
        n = read(report.fds[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
        waitpid(pid, nullptr, 0);
        errno = error;
        return -1;
    }
    return pid;
}

bool start_program(const std::vector<std::string>& command, const std::string& sim_dir,
                   bool own_input, child_process* child) {
    pipe_pair output;
    pipe_pair input;
    if (!output.open() || (own_input && !input.open())) {
        return false;
    }
    setenv("ROBOT_SIM_DIR", sim_dir.c_str(), 1);
    const pid_t pid = start_child({command, input.fds[0], output.fds[1], SIGHUP});
    if (pid < 0) {
        return false;
    }
    child->pid = pid;
    child->output = output.take(0);
    child->input = own_input ? input.take(1) : -1;
    return true;
}
