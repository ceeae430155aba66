/*
 * Turns the kernel's one-line record of a thread's system call into a thread_wait. wait_of reads
 * and parses the line, and described sorts the call by its number and arguments, with file_of
 * naming the descriptor of a read or receive. Only for a timed wait does in_sanitizer then look up
 * the calling instruction in the thread's mappings. Nothing is kept between calls, and the thread
 * may run on or end meanwhile, so a failed read gives a plain fallback text instead of an error.
 */
#include "run/thread_wait.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

// One read of at most 511 bytes, enough for the short /proc files asked for here. A file that
// cannot be opened or read gives the same empty string as an empty one.
std::string read_text(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A thread's own view of its process (its descriptors, its mappings): the process's is empty
// once its main thread has ended while others live.
// What descriptor `fd` of the thread is: "a pipe", "a timerfd", or its path.
std::string file_of(pid_t pid, pid_t tid, unsigned long fd) {
    char path[80];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd/%lu", pid, tid, fd);
    char target[256];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    // readlink adds no null byte, so the length it returns bounds the string below.
    if (n <= 0) {
        return "descriptor " + std::to_string(fd);
    }
    const std::string link(target, static_cast<std::size_t>(n));
    if (link == "anon_inode:[timerfd]") {
        return "a timerfd";
    }
    if (link.rfind("pipe:", 0) == 0) {
        return "a pipe";
    }
    if (link.rfind("socket:", 0) == 0) {
        return "a socket";
    }
    return link;
}

// Whether the instruction at `pc` lies in a sanitizer's runtime library.
bool in_sanitizer(pid_t pid, pid_t tid, std::uint64_t pc) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/maps", pid, tid);
    std::ifstream maps(path);
    for (std::string line; std::getline(maps, line);) {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        // The end of a mapping is exclusive: a line starting "1000-2000" holds pc 1000 and 1fff,
        // but not 2000.
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &from, &to) != 2 || pc < from ||
            pc >= to) {
            continue;
        }
        const std::size_t slash = line.rfind('/');
        const std::string file = slash == std::string::npos ? "" : line.substr(slash + 1);
        // Compared as a prefix, so that a versioned file name such as libtsan.so.2 matches too.
        for (const char* runtime : {"libtsan", "libasan", "liblsan", "libubsan", "libhwasan"}) {
            if (file.rfind(runtime, 0) == 0) {
                return true;
            }
        }
        // Mappings do not overlap, so the one that holds pc settles the answer.
        return false;
    }
    return false;
}

struct call {
    long nr = -1;
    unsigned long arg[6] = {};
    std::uint64_t pc = 0;
};

thread_wait described(pid_t pid, pid_t tid, const call& c) {
    const auto timed_if = [](bool timed, const char* name, const char* with_timeout) {
        return thread_wait{timed, false, timed ? with_timeout : name};
    };
    switch (c.nr) {
#ifdef SYS_nanosleep
        case SYS_nanosleep:
            return {true, false, "nanosleep"};
#endif
        case SYS_clock_nanosleep:
            return {true, false, "clock_nanosleep"};
        case SYS_futex: {
            // The mask drops the private and realtime flags: 0x189 becomes 9, FUTEX_WAIT_BITSET.
            const unsigned long op = c.arg[1] & FUTEX_CMD_MASK;
            // Only for these operations is the fourth argument a timeout pointer; others, such as
            // a requeue, pass a count there, which must not be taken for one.
            const bool waits = op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET || op == FUTEX_LOCK_PI ||
                               op == FUTEX_WAIT_REQUEUE_PI;
            return timed_if(waits && c.arg[3] != 0, "a futex (a lock, a join, a condition)",
                            "a futex with a timeout (a timed lock or condition wait)");
        }
#ifdef SYS_poll
        case SYS_poll:
            // The timeout is an int shown as an unsigned register. The cast brings back its sign,
            // so that ffffffff reads as -1, which waits without end.
            return timed_if(static_cast<int>(c.arg[2]) >= 0, "poll", "poll with a timeout");
#endif
        case SYS_ppoll:
            // Here the timeout is a pointer, and null means no limit, hence a test against 0 and
            // not for a sign.
            return timed_if(c.arg[2] != 0, "ppoll", "ppoll with a timeout");
#ifdef SYS_select
        case SYS_select:
            return timed_if(c.arg[4] != 0, "select", "select with a timeout");
#endif
        case SYS_pselect6:
            return timed_if(c.arg[4] != 0, "pselect", "pselect with a timeout");
#ifdef SYS_epoll_wait
        case SYS_epoll_wait:
            return timed_if(static_cast<int>(c.arg[3]) >= 0, "epoll_wait",
                            "epoll_wait with a timeout");
#endif
        case SYS_epoll_pwait:
            return timed_if(static_cast<int>(c.arg[3]) >= 0, "epoll_pwait",
                            "epoll_pwait with a timeout");
        case SYS_rt_sigtimedwait:
            return timed_if(c.arg[2] != 0, "sigwait", "sigtimedwait with a timeout");
        case SYS_read:
        case SYS_readv:
        case SYS_pread64: {
            const std::string file = file_of(pid, tid, c.arg[0]);
            // A timerfd becomes readable by real time alone, so reading one counts as timed
            // although read itself takes no timeout.
            return {file == "a timerfd", false, "read of " + file};
        }
        case SYS_recvfrom:
        case SYS_recvmsg:
            return {false, false, "receive on " + file_of(pid, tid, c.arg[0])};
        case SYS_wait4:
        case SYS_waitid:
            return {false, false, "a wait for a child process"};
        // A call not listed counts as untimed; its number in the text lets a message still name
        // it.
        default:
            return {false, false, "system call " + std::to_string(c.nr)};
    }
}

}  // namespace

thread_wait wait_of(pid_t pid, pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", pid, tid);
    const std::string text = read_text(path);
    if (text.rfind("running", 0) == 0) {
        return {false, false, "running"};
    }
    call c;
    unsigned long sp = 0;
    // A full line has nine fields: the call's number, six arguments, the stack pointer and the pc.
    // A thread blocked outside a call shows only three, "-1", stack pointer and pc, so fields is 3
    // and nr is -1.
    const int fields =
        std::sscanf(text.c_str(), "%ld %lx %lx %lx %lx %lx %lx %lx %" SCNx64, &c.nr, &c.arg[0],
                    &c.arg[1], &c.arg[2], &c.arg[3], &c.arg[4], &c.arg[5], &sp, &c.pc);
    // Empty text gives EOF, which is below 1 as well: the file could not be read, or the thread
    // has gone.
    if (fields < 1) {
        return {false, false, "a wait robotsim cannot see"};
    }
    if (c.nr < 0 || fields != 9) {
        return {false, false, "a wait outside any system call (a page coming in)"};
    }
    thread_wait wait = described(pid, tid, c);
    // The mappings are searched only when the wait is timed, so sanitizer stays false for an
    // untimed wait even inside such a runtime.
    wait.sanitizer = wait.timed && in_sanitizer(pid, tid, c.pc);
    return wait;
}

std::string thread_name(pid_t pid, pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/comm", pid, tid);
    std::string name = read_text(path);
    // The kernel ends comm with a newline, which would break a message in two. For a thread that
    // has gone the name is empty.
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}
