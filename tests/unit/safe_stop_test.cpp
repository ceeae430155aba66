// The safe stop on the fake platform, each case in a process of its own (it ends by a signal or
// runs without room for threads): the stop waits for an exchange under way and keeps the link
// to itself to the end, and a stop whose thread cannot start still brings the robot to rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "lib/request.h"
#include "lib/safe_stop.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/no_room_for_threads.h"

int benchcheck_main();
int buttondrive_main();

// Stands in for the C library's raise in this test binary, so that the program lingers between
// the last rest frame and its end: a worker that could take the link in that moment then surely
// does, where on a real machine it would only rarely be woken in time.
extern "C" int raise(int sig) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return static_cast<int>(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig));
}

namespace {

using namespace std::chrono_literals;

// Each frame the program writes, as a line on standard error, which the death test reads.
void log_line(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
}

std::string name_of(arduino_message m) {
    switch (m.code) {
        case request_stop:
            return "stop";
        case request_line:
            return "line " + std::to_string(m.arg1);
        case request_marker:
            return "marker " + std::to_string(m.arg1);
        case request_runmode_query:
            return "runmode?";
        default:
            return "code " + std::to_string(m.code);
    }
}

bool pending(int sig) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, sig) == 1;
}

// A worker polls the run mode over and over; the controller holds its first query inside the
// exchange until SIGTERM has been taken, and lets it go a while later. Ends by the signal.
[[noreturn]] void stop_while_an_exchange_is_held() {
    fake::reset();
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    fake::set_peer([&](arduino_message m, long long) {
        log_line(name_of(m));
        std::unique_lock lock(mutex);
        if (m.code == request_runmode_query && !held) {
            held = true;
            log_line("held");
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            log_line("released");
        }
        if (m.code == request_runmode_query) {
            fake::rx_push(arduino_message{request_straight, 30, 0}, fake::now_us());
        }
    });
    if (arduino_open() != 0 || safe_stop_arm(true) != 0) {
        std::_Exit(1);
    }
    std::thread([] {
        for (;;) {
            int mode = 0;
            int speed = 0;
            int dist = 0;
            request_get_runmode(&mode, &speed, &dist);
            std::this_thread::sleep_for(1ms);  // outside the link lock: the stop may take it
        }
    }).detach();
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    kill(getpid(), SIGTERM);
    while (pending(SIGTERM)) {
        std::this_thread::sleep_for(1ms);
    }
    // Time enough for a stop that did not wait for the link to send its frames now.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    for (;;) {
        pause();
    }
}

TEST(safe_stop, waits_for_the_exchange_under_way_and_lets_nothing_follow) {
    // Forked from a process that has no thread and no armed stop of its own; a re-executed one
    // could not start under an emulator.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The held query's exchange ends before the stop, and the worker's next queries wait for
    // the end of the program: the rest frames are the last.
    EXPECT_EXIT(stop_while_an_exchange_is_held(), testing::KilledBySignal(SIGTERM),
                "runmode\\?\nheld\nreleased\n(runmode\\?\n)*stop\nline 0\nmarker 0\n$");
}

// The program's entry without room for the stop's thread; what it did on standard error.
[[noreturn]] void run_without_room(int (*entry)()) {
    fake::reset();
    leave_no_room_for_a_thread();
    const int result = entry();
    std::string sent;
    for (const fake::timed_message& m : fake::sent()) {
        sent += ' ';
        sent += name_of(m.message);
    }
    std::fprintf(stderr, "result %d, sent%s\n", result, sent.c_str());
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(safe_stop, whose_threads_cannot_start_is_reported_and_the_robot_brought_to_rest) {
    if (const char* why = no_room_for_threads_skipped()) {
        GTEST_SKIP() << why;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        int (*entry)();
        const char* report;
    } cases[] = {
        {"benchcheck", benchcheck_main,
         "^failed to start a thread: [^\n]+\nresult -1, sent stop line 0 marker 0\n$"},
        {"buttondrive", buttondrive_main,
         "^failed to start a thread: [^\n]+\nresult -1, sent stop line 0\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_without_room(c.entry), testing::ExitedWithCode(0), c.report);
    }
}

}  // namespace
