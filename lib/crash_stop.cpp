#include "lib/crash_stop.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "lib/arduino.h"
#include "lib/request.h"

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

// Made before any crash can come: the handler only copies them out.
int port = -1;
std::array<std::uint8_t, 3 * 7> rest{};
std::size_t rest_size = 0;
struct sigaction before[NSIG];

// Room for the handler when the crash is the stack running out.
alignas(16) char alternate_stack[64 * 1024];

void append(arduino_message m) {
    const arduino_frame frame = arduino_encode1(arduino_encode2(m));
    for (std::uint8_t byte : frame) {
        rest[rest_size++] = byte;
    }
}

// Only async-signal-safe calls. A frame another thread had half written is cut short: the
// controller drops it at the start mark of the stop.
void on_crash(int sig) {
    const int saved = errno;
    std::size_t done = 0;
    while (done < rest_size) {
        const ssize_t n = write(port, rest.data() + done, rest_size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    // Delivered once this handler returns, to what was there before: the default action, or a
    // sanitizer's report.
    sigaction(sig, &before[sig], nullptr);
    raise(sig);
    errno = saved;
}

}  // namespace

void crash_stop_arm(int link_port, bool marker) {
    port = link_port;
    rest_size = 0;
    append({request_stop, 0, 0});
    append({request_line, 0, 0});
    if (marker) {
        append({request_marker, 0, 0});
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = alternate_stack;
        ours.ss_size = sizeof alternate_stack;
        sigaltstack(&ours, nullptr);
    }
    struct sigaction crash {};
    crash.sa_handler = on_crash;
    crash.sa_flags = SA_ONSTACK;
    sigfillset(&crash.sa_mask);
    for (int sig : crash_signals) {
        if (sigaction(sig, nullptr, &before[sig]) == 0 && before[sig].sa_handler != SIG_IGN) {
            sigaction(sig, &crash, nullptr);
        }
    }
}
