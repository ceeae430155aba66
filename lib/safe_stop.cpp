#include "lib/safe_stop.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/arduino.h"
#include "lib/crash_stop.h"
#include "lib/guardian.h"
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

// The kernel sends these only where the reading or writing thread lets them in: where it blocks
// them, a background read fails (EIO, which is no end of input) and a background write goes
// through despite `stty tostop`. So every thread but the watch thread takes them in a handler,
// which passes them on to the watch thread; the read or write then starts again (SA_RESTART).
constexpr int terminal_signals[] = {SIGTTIN, SIGTTOU};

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
sigset_t terminal;  // those of them that the kernel sends for the terminal's reads and writes
int signal_fd = -1;
int stopping_fd = -1;  // readable while a stopping signal waits; never read
pthread_t watcher;
timer_t deadline;
sigset_t taken_later;  // taken, and the timer's signal even where it was ignored at start
struct sigaction deadline_signal_before;
std::atomic<int> ending_by = 0;  // the signal the program ends by, once one has come
std::atomic<bool> deadline_set = false;
// Counts the stopping signals dealt with, the program stopped and continued or not: the threads
// whose read or write asked for a stop wait until it changes. A futex word: waited on with no
// timeout, which no clock has to keep (robotsim's virtual time refuses a timed wait).
std::atomic<unsigned> stops_done = 0;
static_assert(decltype(stops_done)::is_always_lock_free, "read in a signal handler");
static_assert(sizeof stops_done == sizeof(std::uint32_t), "a futex word");

// Until `stops_done` is no longer `seen`. Async-signal-safe.
void wait_for_a_stop_after(unsigned seen) {
    while (stops_done.load() == seen) {
        syscall(SYS_futex, &stops_done, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
}

void one_stop_done() {
    stops_done.fetch_add(1);
    syscall(SYS_futex, &stops_done, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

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

// The next ending or forwarded signal to act on, SIGPIPE once a watched output's reader has
// gone (a program that prints nothing while it drives would otherwise never learn of it), or 0
// while a stopping signal waits. A stopping signal is left waiting, not taken: a SIGCONT that
// comes before the program stops then takes it away, as the kernel drops waiting stopping
// signals at a SIGCONT, and the continue wins.
int next_signal() {
    for (;;) {
        pollfd fds[4] = {{signal_fd, POLLIN, 0},
                         {stopping_fd, POLLIN, 0},
                         {watched_outputs[0], 0, 0},
                         {watched_outputs[1], 0, 0}};
        if (poll(fds, 4, -1) < 0) {
            continue;
        }
        signalfd_siginfo info{};
        if ((fds[0].revents & POLLIN) != 0 &&
            read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return 0;
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i + 2].revents & (POLLERR | POLLHUP)) != 0) {
                return SIGPIPE;
            }
            if (fds[i + 2].revents != 0) {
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

void wait_for_the_stop(int sig, siginfo_t* info, void*);

// Our handler on the terminal's signals, or their default action for the stop itself.
void take_terminal_signals(bool ours) {
    struct sigaction action {};
    if (ours) {
        action.sa_sigaction = wait_for_the_stop;
        action.sa_flags = SA_RESTART | SA_SIGINFO;
    } else {
        action.sa_handler = SIG_DFL;
    }
    for (int sig : terminal_signals) {
        if (sigismember(&terminal, sig) == 1) {
            sigaction(sig, &action, nullptr);
        }
    }
}

// Stops the program by the stopping signal that waits, as its default action would, until
// SIGCONT; goes on at once when a SIGCONT has taken it away meanwhile. However many of them
// wait, that is one stop: the SIGCONT drops the rest. Then lets the threads that wait for it go.
void stop_if_still_asked() {
    take_terminal_signals(false);
    pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);  // taken here, and the program stops
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    take_terminal_signals(true);
    one_stop_done();
}

// Whether the program's process group is the foreground one of its terminal (the terminal of
// any of its standard streams). Async-signal-safe.
bool in_the_foreground() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (tcgetpgrp(fd) == getpgrp()) {
            return true;
        }
    }
    return false;
}

// On a thread whose read of the terminal, or write to it, the kernel held up with this signal
// (or that took one sent by anybody): the watch thread brings the robot to rest and stops the
// program, and this thread's read or write starts again once it goes on, in the foreground after
// `fg`; in the background it is held up again. Async-signal-safe.
void wait_for_the_stop(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    // The kernel's: for a read or write held up in the background. Taken only once the program is
    // in the foreground again (a handler run late, after `fg`): its read or write goes through.
    const bool held_up = info->si_code == SI_KERNEL;
    if (held_up && in_the_foreground()) {
        errno = saved;
        return;
    }
    const unsigned before = stops_done.load();
    pthread_kill(watcher, sig);
    // A held-up read or write would start again at once, again and again until the program
    // stops: it waits for the stop here. Not on a thread that holds the link, whose exchange the
    // rest frames wait for; nor for a signal sent by anybody, after which the call goes on as it
    // was (in the background, to be held up by the kernel).
    if (held_up && !arduino_exchange_held_here()) {
        wait_for_a_stop_after(before);
    }
    errno = saved;
}

// With the robot at rest and the link held: nothing may follow the stop.
[[noreturn]] void end_at_rest(int sig) {
    if (also_at_end != nullptr) {
        also_at_end();
    }
    guardian_stand_down();
    end_by(sig);
}

[[noreturn]] void watch() {
    for (;;) {
        const int sig = next_signal();
        if (sig != 0) {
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
        stop_if_still_asked();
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

int safe_stop_arm(bool marker, void (*at_end)(), bool error_output_used) {
    if (armed.exchange(true)) {
        return 0;
    }
    marker_too = marker;
    also_at_end = at_end;
    sigemptyset(&taken);
    sigemptyset(&stopping);
    sigemptyset(&terminal);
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
        for (int i = 0; i < (error_output_used ? 2 : 1); ++i) {
            const int fd = STDOUT_FILENO + i;
            watched_outputs[i] = pipe_or_socket(fd) ? fd : -1;
        }
    }
    for (int sig : terminal_signals) {
        if (sigismember(&stopping, sig) == 1) {
            sigaddset(&terminal, sig);
        }
    }
    sigset_t waited = taken;
    for (int sig : stopping_signals) {
        if (sigismember(&stopping, sig) == 1) {
            sigaddset(&waited, sig);
        }
    }
    // The watch thread starts with all of them blocked, so that only it takes them; the calling
    // thread, and every thread it starts later, lets SIGTTIN and SIGTTOU in again below.
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    signal_fd = signalfd(-1, &taken, SFD_CLOEXEC);
    stopping_fd = signalfd(-1, &stopping, SFD_CLOEXEC);
    if (signal_fd < 0 || stopping_fd < 0) {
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
    take_terminal_signals(true);
    sigorset(&caught, &caught, &terminal);
    pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
    // Only on a real port: a test's stand-in for the link may name a descriptor it never opened.
    if (isatty(arduino_port()) == 1) {
        crash_stop_arm(arduino_port(), marker, at_end);
    }
    return 0;
}
