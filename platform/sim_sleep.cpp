// The simulated platform's sleeps: on robotsim's clock when robotsim keeps one for the run
// (run_clock.h), on the system's otherwise.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "platform/cancel.h"
#include "platform/platform.h"
#include "platform/real_sleep.h"
#include "platform/run_clock.h"
#include "platform/serial_sent.h"
#include "platform/sim_path.h"

namespace {

void tell_clock_at_exit();

// The clock's socket address; no family when robotsim keeps no clock for this run. Looked up
// once: robotsim makes the clock before it starts the program. Nothing here allocates: the
// first sleep and the first byte written may come after start-up.
const sockaddr_un& clock_address() {
    static const sockaddr_un address = [] {
        sockaddr_un a{};
        struct stat st {};
        if (sim_file(run_clock::socket_file, a.sun_path, sizeof a.sun_path) &&
            stat(a.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
            a.sun_family = AF_UNIX;
            tell_clock_at_exit();
        }
        return a;
    }();
    return address;
}

std::uint64_t* sent_counter() {
    static std::uint64_t* const counter = []() -> std::uint64_t* {
        char path[PATH_MAX];
        const int fd =
            sim_file(run_clock::sent_file, path, sizeof path) ? open(path, O_RDWR | O_CLOEXEC) : -1;
        if (fd < 0) {
            return nullptr;
        }
        void* mapped =
            mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        tell_clock_at_exit();
        return static_cast<std::uint64_t*>(mapped);
    }();
    return counter;
}

// The calling thread's connection to the clock, made at its first sleep and closed when the
// thread ends: robotsim then counts it no longer.
struct clock_connection {
    int fd = -1;
    clock_connection() = default;
    clock_connection(const clock_connection&) = delete;
    clock_connection& operator=(const clock_connection&) = delete;
    ~clock_connection() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool connect_clock(clock_connection* c) {
    c->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un& a = clock_address();
    if (c->fd >= 0 && connect(c->fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        return true;
    }
    if (c->fd >= 0) {
        close(c->fd);
        c->fd = -1;
    }
    return false;
}

// `tid`: the sleeper's, also when another thread sends for it (a stop request).
bool put(int fd, run_clock::kind what, pid_t tid, std::uint64_t us) {
    const run_clock::message m{what, static_cast<std::int32_t>(tid), us};
    ssize_t n = 0;
    do {
        n = send(fd, &m, sizeof m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof m);
}

// The next message from robotsim; nothing once robotsim has gone.
bool get(int fd, run_clock::kind* what) {
    run_clock::message m{};
    ssize_t n = 0;
    do {
        n = recv(fd, &m, sizeof m, 0);
    } while (n < 0 && errno == EINTR);
    *what = m.what;
    return n == static_cast<ssize_t>(sizeof m);
}

// Set when the program begins to exit; its sleeps are real from then on. robotsim moves the run's
// time no more once it has heard of the exit, so a sleep on the clock would never end, and one
// that returned at once would turn a loop that sleeps between looks into a busy one. (On the
// exiting thread, besides, the connection has gone with the thread's other thread-local objects.)
std::atomic<bool> exiting = false;

// Runs as the program begins to exit (main's return, exit()), on a connection of its own: the
// calling thread's has closed with its thread-local objects, which go first. robotsim must hear
// of the exit before the rest of it runs: ThreadSanitizer's runtime sleeps a second at exit with
// every thread asleep, AddressSanitizer's checks for leaks from a process of its own, and the
// clock would take either for a program that waits on the run's time.
// The process that registered it: a child process forked after that (a guardian that outlives the
// program's threads) inherits the handler, and its exit is not the program's.
pid_t exit_told_by = 0;

void tell_clock_exiting() {
    if (getpid() != exit_told_by) {
        return;
    }
    exiting = true;
    clock_connection c;
    if (connect_clock(&c)) {
        put(c.fd, run_clock::kind::exiting, gettid(), 0);
    }
}

// At the first use of the clock's files. Exit handlers run in the reverse order of their
// registration, and the sanitizers' runtimes register their work at exit as the program starts,
// before any of its code runs: so this one runs before theirs.
void tell_clock_at_exit() {
    [[maybe_unused]] static const bool registered = [] {
        exit_told_by = getpid();
        return std::atexit(tell_clock_exiting) == 0;
    }();
}

// False when the clock cannot be reached (robotsim has gone, and the program is about to get its
// hang-up): the caller then sleeps for real.
bool clock_sleep(unsigned int us) {
    thread_local clock_connection connection;
    if (connection.fd < 0 && !connect_clock(&connection)) {
        return false;
    }
    const int fd = connection.fd;
    const pid_t tid = gettid();
    const std::stop_token token = cancel_token();
    if (!put(fd, run_clock::kind::sleep, tid, us)) {
        return false;
    }
    // The callback runs on the thread that asks for the stop, before its request returns: robotsim
    // hears of it while that thread still runs, so time cannot move on in between.
    std::atomic<bool> stop_sent = false;
    run_clock::kind answer{};
    bool answered = false;
    {
        const std::stop_callback on_stop(token, [fd, tid, &stop_sent] {
            stop_sent = true;
            put(fd, run_clock::kind::stop, tid, 0);
        });
        answered = get(fd, &answer);
    }
    // Once the callback is gone it has run to its end or never runs: a stop it sent is answered
    // after whatever crossed it.
    while (answered && stop_sent && answer != run_clock::kind::stopped) {
        answered = get(fd, &answer);
    }
    return answered;
}

}  // namespace

void platform_sleep_us(unsigned int us) {
    cancel_point();
    if (exiting || clock_address().sun_family != AF_UNIX || !clock_sleep(us)) {
        real_sleep_us(us);
    }
    cancel_point();
}

void serial_sent() {
    if (std::uint64_t* counter = sent_counter()) {
        run_clock::sent_count(*counter).fetch_add(1);
    }
}
