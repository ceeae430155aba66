#include "safe_stop.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "arduino.h"
#include "request.h"

namespace {

// A signal ignored when the program started stays ignored: under nohup a hang-up, in a script's
// background job a Ctrl-C at the terminal, is not meant for the program.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

[[noreturn]] void stop_and_raise(sigset_t set, bool marker) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // From here a second signal takes its default action on this thread, the only one that does
    // not block it.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&set, s) == 1) {
            signal(s, SIG_DFL);
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    const auto held = arduino_exchange();  // kept until the end: nothing may follow the stop
    request_set_runmode(0, 0, 0);
    request_set_line(0);
    if (marker) {
        request_set_marker(0);
    }
    raise(sig);
    for (;;) {
        pause();
    }
}

}  // namespace

void safe_stop_arm(bool marker) {
    const sigset_t set = stop_signals();
    if (sigisemptyset(&set) == 1) {
        return;
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(stop_and_raise, set, marker).detach();
}
