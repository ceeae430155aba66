#include "safe_stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "arduino.h"
#include "crash_stop.h"
#include "request.h"

namespace {

// Signals whose default action ends the program and that come from outside it. Not the crash
// signals (crash_stop.cpp), nor SIGKILL and SIGSTOP, which cannot be taken; SIGCHLD, SIGWINCH,
// SIGURG and SIGCONT end nothing.
constexpr int ending_signals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};

// Sent by the kernel to the thread whose write failed, where a blocked one would only wait: they
// are caught there and passed on to the watch thread.
constexpr int forwarded_signals[] = {SIGPIPE, SIGXFSZ};

// How long signals that come while the robot is brought to rest wait for the rest frames, in
// seconds: alarm's unit, which is all a signal handler may start a timer with.
constexpr unsigned hung_link_wait_s = 1;

std::atomic<bool> armed = false;
bool marker_too = false;
sigset_t taken;
pthread_t watcher;
int first_signal = 0;
std::atomic<bool> deadline_set = false;

// Left alone: a signal ignored at start (under nohup a hang-up, in a script's background job a
// Ctrl-C at the terminal, is not meant for the program), or one that somebody else handles.
bool at_default(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
           now.sa_handler == SIG_DFL;
}

// Those of `candidates` that are at their default, added to `taken`.
std::vector<int> take_at_default(const std::vector<int>& candidates) {
    std::vector<int> out;
    for (int sig : candidates) {
        if (at_default(sig)) {
            sigaddset(&taken, sig);
            out.push_back(sig);
        }
    }
    return out;
}

std::vector<int> ending_candidates() {
    std::vector<int> out(std::begin(ending_signals), std::end(ending_signals));
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        out.push_back(sig);
    }
    return out;
}

void come_to_rest() {
    request_set_runmode(0, 0, 0);
    request_set_line(0);
    if (marker_too) {
        request_set_marker(0);
    }
}

[[noreturn]] void end_by(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    for (;;) {
        pause();
    }
}

int next_signal() {
    int sig = 0;
    while (sigwait(&taken, &sig) != 0) {
    }
    return sig;
}

// While the robot is brought to rest: the first later signal starts the wait for the rest
// frames, at whose end SIGALRM comes. Runs on the watch thread, the only one that takes them
// now, or on the thread whose write failed; SA_RESTART lets the stop's own calls go on.
void later_signal(int sig) {
    const int saved = errno;
    if (sig == SIGALRM && deadline_set) {
        signal(first_signal, SIG_DFL);
        // To the process: only the watch thread has it unblocked now. Delivered once this
        // handler returns, if the handler is for that same signal.
        kill(getpid(), first_signal);
    } else if (!deadline_set.exchange(true)) {
        alarm(hung_link_wait_s);
    }
    errno = saved;
}

void take_later_signals() {
    struct sigaction later {};
    later.sa_handler = later_signal;
    later.sa_flags = SA_RESTART;
    sigaddset(&taken, SIGALRM);  // the wait's own end, even where it was ignored at start
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&taken, sig) == 1) {
            sigaction(sig, &later, nullptr);
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

[[noreturn]] void watch() {
    first_signal = next_signal();
    take_later_signals();
    const auto held = arduino_exchange();  // kept until the end: nothing may follow the stop
    come_to_rest();
    end_by(first_signal);
}

void forward(int sig) {
    const int saved = errno;
    pthread_kill(watcher, sig);
    errno = saved;
}

}  // namespace

int safe_stop_arm(bool marker) {
    if (armed.exchange(true)) {
        return 0;
    }
    marker_too = marker;
    sigemptyset(&taken);
    take_at_default(ending_candidates());
    const std::vector<int> forwarded = take_at_default(
        std::vector<int>(std::begin(forwarded_signals), std::end(forwarded_signals)));
    // The watch thread starts with all of them blocked, so that only its sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    try {
        std::thread watch_thread(watch);
        watcher = watch_thread.native_handle();
        watch_thread.detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to start a thread: %s\n", e.what());
        come_to_rest();
        return -1;
    }
    sigset_t caught;
    sigemptyset(&caught);
    struct sigaction pass_on {};
    pass_on.sa_handler = forward;
    pass_on.sa_flags = SA_RESTART;
    for (int sig : forwarded) {
        sigaddset(&caught, sig);
        sigaction(sig, &pass_on, nullptr);
    }
    pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
    // Only on a real port: a test's stand-in for the link may name a descriptor it never opened.
    if (isatty(arduino_port()) == 1) {
        crash_stop_arm(arduino_port(), marker);
    }
    return 0;
}
