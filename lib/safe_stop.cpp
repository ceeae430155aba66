#include "safe_stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <semaphore>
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

// How long signals that come while the robot is brought to rest wait for the rest frames.
constexpr auto hung_link_wait = std::chrono::seconds(1);

std::atomic<bool> armed = false;
bool marker_too = false;
sigset_t taken;
pthread_t watcher;
std::atomic<int> first_signal = 0;
std::binary_semaphore stop_begins{0};
std::binary_semaphore rest_sent{0};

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

[[noreturn]] void bring_to_rest() {
    stop_begins.acquire();
    const auto held = arduino_exchange();  // kept until the end: nothing may follow the stop
    come_to_rest();
    rest_sent.release();
    end_by(first_signal);
}

[[noreturn]] void watch() {
    first_signal = next_signal();
    stop_begins.release();
    next_signal();
    if (!rest_sent.try_acquire_for(hung_link_wait)) {
        end_by(first_signal);
    }
    for (;;) {
        next_signal();  // the stop's thread is ending the program
    }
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
    // Both threads start with all of them blocked, so that only the watch thread's sigwait takes
    // them.
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    try {
        std::thread(bring_to_rest).detach();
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
