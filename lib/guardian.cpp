#include "lib/guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/arduino.h"
#include "lib/rest_frames.h"

namespace {

constexpr char stand_down_word = 'q';
// How long the guardian waits for the program's last descriptors to close before `at_gone`.
constexpr int gone_wait_ms = 1000;

std::atomic<int> word_end = -1;  // the program's end of the guardian's pipe; -1 when none
int own_port = -1;               // the program's copy of the port, kept however the link closes

// Every signal that ends a program, but the crash signals: ignored, a fault of the guardian's own
// would come back at once for ever instead of ending it.
bool ignored_in_guardian(int sig) {
    switch (sig) {
        case SIGKILL:
        case SIGSTOP:
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
            return false;
        default:
            return true;
    }
}

// Every descriptor but `keep` (those that are open) closed, and the standard ones on /dev/null:
// the guardian must not hold a pipe or a socket open that somebody waits to see closed (a reader
// of the program's output, robotsim's clock), nor write anything anywhere but to the port.
void keep_only(std::array<int, 3> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 0;
    for (int fd : keep) {
        if (fd >= 0) {
            if (static_cast<unsigned>(fd) > from) {
                close_range(from, static_cast<unsigned>(fd) - 1, 0);
            }
            from = static_cast<unsigned>(fd) + 1;
        }
    }
    close_range(from, ~0U, 0);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        dup2(null, fd);
    }
    if (null > STDERR_FILENO) {
        close(null);
    }
}

void write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

// Until the program has no descriptor left, which its pidfd tells by becoming readable once it
// has ended; without one (an older kernel, an emulator) the end of the pipe has to do.
void await_gone(int program) {
    if (program < 0) {
        return;
    }
    pollfd gone{program, POLLIN, 0};
    while (poll(&gone, 1, gone_wait_ms) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void guard(int port, int word, int program, bool marker, void (*at_gone)()) {
    // A name of its own: `pkill -9 buttondrive` or `killall -9 buttondrive` must not end it too.
    prctl(PR_SET_NAME, guardian_name);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (ignored_in_guardian(sig)) {
            signal(sig, SIG_IGN);
        }
    }
    keep_only({port, word, program});
    char said = 0;
    ssize_t n = 0;
    do {
        n = read(word, &said, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && said == stand_down_word) {
        _exit(0);  // the program has released the port itself
    }
    // Gone without a word. The lock is still this port's unless the program let it go, in which
    // case another program may have the port now, and nothing of ours belongs on its wire.
    if (flock(port, LOCK_EX | LOCK_NB) != 0) {
        _exit(0);
    }
    constexpr rest_frames with_marker = rest_frames_for(true);
    constexpr rest_frames without_marker = rest_frames_for(false);
    const rest_frames& rest = marker ? with_marker : without_marker;
    write_all(port, rest.bytes.data(), rest.size);
    ioctl(port, TIOCNXCL);
    flock(port, LOCK_UN);
    close(port);
    if (at_gone != nullptr) {
        await_gone(program);
        at_gone();
    }
    _exit(0);
}

// The program ends without a guardian, before its first motion: nothing would clear the port's
// exclusive mode on its way out.
int fail_to_start(int port, const char* why) {
    ioctl(port, TIOCNXCL);
    std::fprintf(stderr, "failed to start the guardian: %s\n", why);
    return -1;
}

}  // namespace

int guardian_start(bool marker, void (*at_gone)()) {
    const int port = arduino_port();
    if (word_end >= 0 || isatty(port) != 1) {
        return 0;
    }
    int word[2];
    if (pipe2(word, O_CLOEXEC) != 0) {
        return fail_to_start(port, std::strerror(errno));
    }
    own_port = fcntl(port, F_DUPFD_CLOEXEC, 0);
    if (own_port < 0) {
        const int error = errno;
        close(word[0]);
        close(word[1]);
        return fail_to_start(port, std::strerror(error));
    }
    const int program = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    const pid_t middle = fork();
    if (middle == 0) {
        // Its own session: no signal to the program's group, no terminal's hang-up, reaches it.
        setsid();
        const pid_t guardian = fork();
        if (guardian == 0) {
            guard(port, word[0], program, marker, at_gone);
        }
        _exit(guardian > 0 ? 0 : 1);
    }
    const int error = errno;
    close(word[0]);
    if (program >= 0) {
        close(program);
    }
    int status = 0;
    if (middle > 0) {
        while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(word[1]);
        close(own_port);
        return fail_to_start(port, middle < 0 ? std::strerror(error) : "it could not be forked");
    }
    word_end = word[1];
    std::atexit(guardian_stand_down);
    return 0;
}

void guardian_stand_down() {
    const int word = word_end.exchange(-1);
    if (word < 0) {
        return;
    }
    const int saved = errno;
    ioctl(own_port, TIOCNXCL);
    flock(own_port, LOCK_UN);
    close(own_port);
    ssize_t n = 0;
    do {
        n = write(word, &stand_down_word, 1);
    } while (n < 0 && errno == EINTR);
    close(word);
    errno = saved;
}
