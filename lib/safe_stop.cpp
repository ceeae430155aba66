#include "lib/safe_stop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/arduino.h"
#include "lib/crash_stop.h"
#include "lib/request.h"

namespace {

// Signals whose default action ends the program and that come from outside it. Not the crash
// signals (crash_stop.cpp), nor SIGKILL and SIGSTOP, which cannot be taken; SIGCHLD, SIGWINCH,
// SIGURG and SIGCONT end nothing.
constexpr int ending_signals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};

// Signals whose default action stops the program until SIGCONT: Ctrl-Z, and a background job
// that reads from or writes to its terminal.
constexpr int stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Sent by the kernel to the thread whose write failed, where a blocked one would only wait: they
// are caught there and passed on to the watch thread.
constexpr int forwarded_signals[] = {SIGPIPE, SIGXFSZ};

// How long signals that come while the robot is brought to rest wait for the rest frames.
constexpr time_t hung_link_wait_s = 1;

// The signal of the stop's own timer. Told apart from one sent by anybody else (kill, alarm) by
// its origin and its value, so that an outside SIGALRM cannot cut the wait short.
constexpr int deadline_signal = SIGALRM;

std::atomic<bool> armed = false;
bool marker_too = false;
void (*also_at_end)() = nullptr;
sigset_t taken;     // the ending and forwarded signals that are at their default
sigset_t stopping;  // the stopping signals that are at their default
int signal_fd = -1;
pthread_t watcher;
timer_t deadline;
sigset_t taken_later;  // taken, and the timer's signal even where it was ignored at start
struct sigaction deadline_signal_before;
std::atomic<int> ending_by = 0;  // the signal the program ends by, once one has come
std::atomic<bool> deadline_set = false;

// Standard output and error where they are a pipe or a socket: the watch thread notices when
// their reader has gone, -1 for one it does not watch.
int watched_outputs[2] = {-1, -1};

// Left alone: a signal ignored at start (under nohup a hang-up, in a script's background job a
// Ctrl-C at the terminal, is not meant for the program), or one that somebody else handles.
bool at_default(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
           now.sa_handler == SIG_DFL;
}

// Those of `candidates` that are at their default, added to `set`.
std::vector<int> take_at_default(const std::vector<int>& candidates, sigset_t* set) {
    std::vector<int> out;
    for (int sig : candidates) {
        if (at_default(sig)) {
            sigaddset(set, sig);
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

bool pipe_or_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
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

// The next signal to act on, or SIGPIPE once a watched output's reader has gone: a program that
// prints nothing while it drives would otherwise never learn of it.
int next_signal() {
    for (;;) {
        pollfd fds[3] = {
            {signal_fd, POLLIN, 0}, {watched_outputs[0], 0, 0}, {watched_outputs[1], 0, 0}};
        if (poll(fds, 3, -1) < 0) {
            continue;
        }
        signalfd_siginfo info{};
        if ((fds[0].revents & POLLIN) != 0 &&
            read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i + 1].revents & (POLLERR | POLLHUP)) != 0) {
                return SIGPIPE;
            }
            if (fds[i + 1].revents != 0) {
                watched_outputs[i] = -1;  // nothing more to learn from it
            }
        }
    }
}

// While the robot is brought to rest: the first later signal starts the wait for the rest
// frames, at whose end the stop's own timer comes; the first ending signal to come during a
// Ctrl-Z's rest makes it an ending. Runs on the watch thread, the only one that takes them now,
// or on the thread whose write failed; SA_RESTART lets the stop's own calls go on.
void later_signal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    if (sig == deadline_signal && info->si_code == SI_TIMER &&
        info->si_value.sival_ptr == &deadline) {
        const int by = ending_by;
        signal(by, SIG_DFL);
        // To the process: only the watch thread has it unblocked now. Delivered once this
        // handler returns, if the handler is for that same signal.
        kill(getpid(), by);
    } else {
        int none = 0;
        ending_by.compare_exchange_strong(none, sig);
        if (!deadline_set.exchange(true)) {
            itimerspec once{};
            once.it_value.tv_sec = hung_link_wait_s;
            timer_settime(deadline, 0, &once, nullptr);
        }
    }
    errno = saved;
}

void take_later_signals() {
    struct sigaction later {};
    later.sa_sigaction = later_signal;
    later.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&taken_later, sig) == 1) {
            sigaction(sig, &later, nullptr);
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &taken_later, nullptr);
}

// Back to waiting for signals once a Ctrl-Z's rest frames are out.
void let_later_signals_go() {
    const itimerspec off{};
    timer_settime(deadline, 0, &off, nullptr);
    pthread_sigmask(SIG_BLOCK, &taken_later, nullptr);
    deadline_set = false;
    if (sigismember(&taken, deadline_signal) != 1) {
        // Ignored at start, or somebody else's: so again for the other threads, which take it.
        sigaction(deadline_signal, &deadline_signal_before, nullptr);
    }
}

// Stops the program by `sig` as its default action would, the robot at rest, until SIGCONT. Any
// more of them that came meanwhile are let go: one Ctrl-Z is one stop.
void stop_by(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const timespec now{};
    while (sigtimedwait(&one, nullptr, &now) == sig) {
    }
    raise(sig);  // pending for this thread, which takes it as soon as it lets it in
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// With the robot at rest and the link held: nothing may follow the stop.
[[noreturn]] void end_at_rest(int sig) {
    if (also_at_end != nullptr) {
        also_at_end();
    }
    end_by(sig);
}

[[noreturn]] void watch() {
    for (;;) {
        const int sig = next_signal();
        if (sigismember(&stopping, sig) != 1) {
            ending_by = sig;
            take_later_signals();
            const auto held = arduino_exchange();
            come_to_rest();
            end_at_rest(ending_by);
        }
        // After SIGCONT the program goes on from where it was, the robot still at rest: the link
        // is let go only then, so nothing is sent while it is stopped.
        ending_by = 0;
        take_later_signals();
        const auto held = arduino_exchange();
        come_to_rest();
        let_later_signals_go();
        if (ending_by != 0) {
            end_at_rest(ending_by);
        }
        stop_by(sig);
    }
}

void forward(int sig) {
    const int saved = errno;
    pthread_kill(watcher, sig);
    errno = saved;
}

// Brings the robot to rest and says why the stop cannot be armed.
int fail_to_arm(const char* what, const char* why) {
    std::fprintf(stderr, "%s: %s\n", what, why);
    come_to_rest();
    return -1;
}

}  // namespace

int safe_stop_arm(bool marker, void (*at_end)()) {
    if (armed.exchange(true)) {
        return 0;
    }
    marker_too = marker;
    also_at_end = at_end;
    sigemptyset(&taken);
    sigemptyset(&stopping);
    take_at_default(ending_candidates(), &taken);
    const std::vector<int> forwarded = take_at_default(
        std::vector<int>(std::begin(forwarded_signals), std::end(forwarded_signals)), &taken);
    take_at_default(std::vector<int>(std::begin(stopping_signals), std::end(stopping_signals)),
                    &stopping);
    taken_later = taken;
    sigaddset(&taken_later, deadline_signal);
    sigaction(deadline_signal, nullptr, &deadline_signal_before);
    // Where SIGPIPE is ignored, an output whose reader has gone changes nothing.
    if (sigismember(&taken, SIGPIPE) == 1) {
        for (int i = 0; i < 2; ++i) {
            const int fd = STDOUT_FILENO + i;
            watched_outputs[i] = pipe_or_socket(fd) ? fd : -1;
        }
    }
    sigset_t waited = taken;
    for (int sig : stopping_signals) {
        if (sigismember(&stopping, sig) == 1) {
            sigaddset(&waited, sig);
        }
    }
    // The watch thread starts with all of them blocked, so that only it takes them.
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    signal_fd = signalfd(-1, &waited, SFD_CLOEXEC);
    if (signal_fd < 0) {
        return fail_to_arm("failed to watch signals", std::strerror(errno));
    }
    sigevent timer_event{};
    timer_event.sigev_notify = SIGEV_SIGNAL;
    timer_event.sigev_signo = deadline_signal;
    timer_event.sigev_value.sival_ptr = &deadline;
    if (timer_create(CLOCK_MONOTONIC, &timer_event, &deadline) != 0) {
        return fail_to_arm("failed to start a timer", std::strerror(errno));
    }
    try {
        std::thread watch_thread(watch);
        watcher = watch_thread.native_handle();
        watch_thread.detach();
    } catch (const std::system_error& e) {
        return fail_to_arm("failed to start a thread", e.what());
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
