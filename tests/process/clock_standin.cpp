// A test's own program on the simulated platform, in place of the robot's programs, that waits
// in one way each (argv[1]) to try robotsim's virtual clock: the ways it cannot keep (a sleep,
// a poll or a timed condition outside the platform's sleep, a timerfd, a busy loop on the time,
// in the program or in a child process), and the ones it must keep right (a loop of 0 us sleeps,
// a main thread gone before the others, a child process blocked on a pipe or ending by exit(),
// sleepers due together, a thread that blocks in D state, two threads that wake each other
// without the clock, bytes written just before a sleep, a worker woken by a stop request, a reply
// due just before a sleep ends), and one it can only wait on (a read nobody answers). Its frames
// (`line N`) and its lines tell the test where it got to.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/arduino.h"
#include "lib/request.h"
#include "platform/cancel.h"
#include "platform/platform.h"
#include "protocol/frame_codec.h"
#include "protocol/request_codes.h"
#include "protocol/serial_line.h"

namespace {

using namespace std::chrono_literals;

void real_nanosleep() {
    const timespec one_second{1, 0};
    nanosleep(&one_second, nullptr);
}

void timed_condition() {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, 1s);
}

void timerfd_wait() {
    const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    const itimerspec one_second{{0, 0}, {1, 0}};
    timerfd_settime(fd, 0, &one_second, nullptr);
    std::uint64_t expired = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &expired, sizeof expired);
    close(fd);
}

// Waits for a second of the wall clock by looking at it (up to a minute: on a busy machine the
// loop gets a share of a processor only).
void busy_wait() {
    const auto start = std::chrono::steady_clock::now();
    timespec cpu{};
    while (std::chrono::steady_clock::now() - start < 60s) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        if (cpu.tv_sec >= 5) {
            break;
        }
    }
}

// The ways a wait outside the clock happens, then a frame that would be traced at a wrong time.
int outside_wait(const std::string& how) {
    if (how == "nanosleep") {
        real_nanosleep();
    } else if (how == "sleep_for") {
        std::this_thread::sleep_for(1s);
    } else if (how == "poll") {
        poll(nullptr, 0, 1000);
    } else if (how == "condition") {
        timed_condition();
    } else if (how == "timerfd") {
        timerfd_wait();
    } else if (how == "busy") {
        busy_wait();
    } else if (how == "child_nanosleep") {
        const pid_t child = fork();
        if (child == 0) {
            real_nanosleep();
            _exit(0);
        }
        waitpid(child, nullptr, 0);
    } else {
        return 2;
    }
    request_set_line(1);
    return 0;
}

// Thread `first` loops on 0 us sleeps until `second`, due at the same moment, has had its turn.
int zero_sleeps() {
    std::atomic<bool> done = false;
    std::thread first([&done] {
        while (!done) {
            platform_sleep_us(0);
        }
        request_set_line(1);
    });
    std::thread second([&done] {
        platform_sleep_us(0);
        done = true;
    });
    first.join();
    second.join();
    return 0;
}

[[noreturn]] void* sleep_then_send(void*) {
    platform_sleep_us(100'000);
    request_set_line(1);
    // Not by the end of the last thread: ThreadSanitizer's runtime keeps a thread of its own.
    std::exit(0);
}

// The main thread ends first: the program lives on in its other thread, which ends it.
int main_thread_gone() {
    pthread_t worker;
    pthread_create(&worker, nullptr, sleep_then_send, nullptr);
    pthread_exit(nullptr);
}

// As the guardian of the robot's programs does: a child process blocked on a pipe until the
// program ends. It must not hold the run's time still.
int child_on_a_pipe() {
    int fds[2];
    if (pipe(fds) != 0) {
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[1]);
        char byte = 0;
        while (read(fds[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(fds[0]);
    for (int level = 1; level <= 3; ++level) {
        platform_sleep_us(100'000);
        request_set_line(level);
    }
    return 0;
}

// A child process forked after the program's first sleep ends by exit(): its exit is not the
// program's, whose time goes on.
int child_exits() {
    platform_sleep_us(1000);
    const pid_t child = fork();
    if (child == 0) {
        std::exit(0);
    }
    waitpid(child, nullptr, 0);
    platform_sleep_us(100'000);
    request_set_line(1);
    return 0;
}

// Three threads made one after the other, before any runs, sleep as long from one moment: each
// sends its number (1, 2, 3 in the order made) on waking. Ten times over.
int due_together() {
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        for (int made = 1; made <= 3; ++made) {
            threads.emplace_back([made] {
                platform_sleep_us(10'000);
                request_set_line(made);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    return 0;
}

// A thread that writes to disk and waits for the data to be there (D state), while another sleeps
// on the clock in short steps: the run's time must stand still until the writer has done.
int disk_writer(const char* folder) {
    std::atomic<bool> done = false;
    std::thread sleeper([&done] {
        for (int i = 0; i < 5000 && !done; ++i) {
            platform_sleep_us(1000);
        }
    });
    const std::string path = std::string(folder) + "/d-state";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 20, 'x');
    for (int i = 0; i < 30 && fd >= 0; ++i) {
        [[maybe_unused]] const ssize_t n = pwrite(fd, block.data(), block.size(), 0);
        fdatasync(fd);
    }
    request_set_line(1);
    done = true;
    sleeper.join();
    if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
    }
    return fd >= 0 ? 0 : 2;
}

// Two threads hand a token to each other many times over a lock and a condition without the
// clock, while a third sleeps on the clock in short steps: the run's time must stand still
// until they have done, however a look at /proc happens to find both blocked at once.
int ping_pong() {
    std::atomic<bool> done = false;
    std::thread sleeper([&done] {
        for (int i = 0; i < 5000 && !done; ++i) {
            platform_sleep_us(1000);
        }
    });
    std::mutex m;
    std::condition_variable cv;
    int token = 0;
    constexpr int rounds = 200'000;
    std::thread other([&] {
        std::unique_lock lock(m);
        while (token < rounds) {
            cv.wait(lock, [&] { return token % 2 == 1; });
            ++token;
            cv.notify_one();
        }
    });
    {
        std::unique_lock lock(m);
        while (token < rounds) {
            ++token;
            cv.notify_one();
            cv.wait(lock, [&] { return token % 2 == 0; });
        }
    }
    other.join();
    request_set_line(1);
    done = true;
    sleeper.join();
    return 0;
}

// Frames written just before each sleep, more of them at once than robotsim's end of the
// pseudo-terminal takes: the rest reaches it only after robotsim has read the first, from a work
// item of the kernel, while the writer sleeps. Each must be traced at the moment it was written.
int write_then_sleep() {
    for (int i = 0; i < 20; ++i) {
        for (int frame = 0; frame < 1200; ++frame) {
            request_set_line(i % 2);
        }
        platform_sleep_us(10'000);
    }
    return 0;
}

// Whether /proc shows the thread blocked (S): a thread of the stand-in in its wait for the clock.
bool blocked(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    std::FILE* f = std::fopen(path, "re");
    char text[512] = {};
    const bool read = f != nullptr && std::fgets(text, sizeof text, f) != nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    const char* name_end = read ? std::strrchr(text, ')') : nullptr;
    return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'S';
}

// Runs on a processor, without a wait, for so long of the thread's own processor time.
void compute_for(std::chrono::nanoseconds cpu) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    const auto start = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while (std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - start <
             cpu);
}

// A worker asleep for long under a cancel scope is asked to stop after 1 ms and, as it unwinds,
// computes for 1 ms of processor time and sends `line 1`; the requester sleeps 1 ms more and sends
// `line 2`. Each stopped worker must be seen running before the run's time moves on: its frame at
// the stop's moment, before the requester's. Five hundred rounds, each with a new worker. The stop
// is asked only once the worker is blocked in its wait: one asked while it is still on its way
// there, between its message and its wait, reaches robotsim only when the worker runs again, which
// a loaded machine can put off while the run's time moves on (that gap is not what this tries).
int stop_wakes() {
    for (int round = 0; round < 500; ++round) {
        std::stop_source stop;
        std::atomic<pid_t> worker_tid = 0;
        std::thread worker([token = stop.get_token(), &worker_tid] {
            const cancel_scope scope(token);
            worker_tid = gettid();
            try {
                platform_sleep_us(1'000'000);
            } catch (const cancelled&) {
                compute_for(1ms);
                request_set_line(1);
            }
        });
        platform_sleep_us(1000);
        while (worker_tid == 0 || !blocked(worker_tid)) {
            std::this_thread::yield();
        }
        stop.request_stop();
        platform_sleep_us(1000);
        request_set_line(2);
        worker.join();
    }
    return 0;
}

// A query, then a sleep that ends in the first whole microsecond after its reply's last byte is
// in (two frames on the line, ten bits a byte), then the count of bytes waiting, one line each
// round: a whole reply every time. The reply reaches the program's end of the pseudo-terminal
// from a work item of the kernel, microseconds after robotsim wrote it, and one thread alone
// leaves robotsim little to look at between the reply and the wake. Two thousand rounds.
int reply_then_wake() {
    constexpr unsigned reply_in_us = 2 * protocol::frame_size * 10 * 1'000'000 / protocol::baud + 1;
    const int port = arduino_port();
    for (int round = 0; round < 2000; ++round) {
        arduino_send({request_runmode_query, 0, 0});
        platform_sleep_us(reply_in_us);
        std::printf("waiting %d\n", serialDataAvail(port));
        arduino_clear();
    }
    return 0;
}

// Blocks reading a pipe that nobody writes, with nothing due: robotsim can only wait, and says
// what on.
int blocked_read() {
    int fds[2];
    char byte = 0;
    return pipe(fds) == 0 && read(fds[0], &byte, 1) == 1 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || arduino_open() != 0) {
        return 2;
    }
    const std::string how = argv[1];
    if (how == "zero") {
        return zero_sleeps();
    }
    if (how == "main_gone") {
        return main_thread_gone();
    }
    if (how == "child_on_a_pipe") {
        return child_on_a_pipe();
    }
    if (how == "child_exits") {
        return child_exits();
    }
    if (how == "due_together") {
        return due_together();
    }
    if (how == "disk" && argc == 3) {
        return disk_writer(argv[2]);
    }
    if (how == "ping_pong") {
        return ping_pong();
    }
    if (how == "write_then_sleep") {
        return write_then_sleep();
    }
    if (how == "stop_wakes") {
        return stop_wakes();
    }
    if (how == "reply_then_wake") {
        return reply_then_wake();
    }
    if (how == "blocked_read") {
        return blocked_read();
    }
    return outside_wait(how);
}
