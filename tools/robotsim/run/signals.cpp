#include "run/signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

signal_relay::~signal_relay() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool signal_relay::open() {
    // A signal ignored by whoever started robotsim (nohup, a script's background job) is left
    // ignored, for the program as well.
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    const auto catch_unless_ignored = [&caught](int sig) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            sigaddset(&caught, sig);
        }
    };
    for (int sig : relayed_signals) {
        catch_unless_ignored(sig);
    }
    catch_unless_ignored(SIGTSTP);
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
    return fd_ >= 0;
}

void signal_relay::kill_program() {
    if (program_ <= 0) {
        return;
    }
    kill(program_, SIGKILL);
    int status = 0;
    waitpid(program_, &status, 0);
    status_ = status;
}

void signal_relay::wait_to_end() {
    while (true) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
            return;
        }
        signalfd_siginfo info{};
        while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGTSTP) {
                raise(SIGSTOP);  // and `fg` goes on waiting
            } else if (info.ssi_signo != SIGCHLD) {
                return;
            }
        }
    }
}

void signal_relay::on_ready(int /*fd*/) {
    signalfd_siginfo info{};
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGTSTP) {
            suspend();
        } else if (sig != SIGCHLD) {
            pass_on(sig);
        }
    }
    int status = 0;
    if (waitpid(program_, &status, WNOHANG) == program_) {
        status_ = status;
    }
}

// Once for each signal robotsim gets, however it was sent. The program stops its own way;
// robotsim ends with it.
void signal_relay::pass_on(int sig) {
    told_to_end_ = true;
    kill(program_, sig);
    out_.note(clock_.now(), std::string("passed on ") + strsignal(sig));
}

// Ctrl-Z stops the program with robotsim, and `fg` goes on with both.
void signal_relay::suspend() {
    out_.note(clock_.now(), "stopped");
    kill(program_, SIGSTOP);
    loop_.tell_stop();
    raise(SIGSTOP);
    loop_.tell_continue();
    kill(program_, SIGCONT);
    out_.note(clock_.now(), "continued");
}
