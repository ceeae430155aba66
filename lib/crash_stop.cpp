#include "lib/crash_stop.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "lib/guardian.h"
#include "lib/rest_frames.h"

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

// Made before any crash can come: the handler only copies them out.
int port = -1;
rest_frames rest;
void (*also_at_crash)() = nullptr;
struct sigaction before[NSIG];

// Room for the handler when the crash is the stack running out.
alignas(16) char alternate_stack[64 * 1024];

// Only async-signal-safe calls. A frame another thread had half written is cut short: the
// controller drops it at the start mark of the stop.
void on_crash(int sig) {
    const int saved = errno;
    std::size_t done = 0;
    while (done < rest.size) {
        const ssize_t n = write(port, rest.bytes.data() + done, rest.size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (also_at_crash != nullptr) {
        also_at_crash();
    }
    guardian_stand_down();
    // Delivered once this handler returns, to what was there before: the default action, or a
    // sanitizer's report.
    sigaction(sig, &before[sig], nullptr);
    raise(sig);
    errno = saved;
}

}  // namespace

void crash_stop_arm(int link_port, bool marker, void (*at_crash)()) {
    port = link_port;
    rest = rest_frames_for(marker);
    also_at_crash = at_crash;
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
