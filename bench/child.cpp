/*
 * Runs one program with its input and output on pipes and measures its wall and CPU time. start()
 * forks and launches a reader thread, which appends finished lines to lines_ under mutex_ and
 * signals printed_, where wait_for_line() sleeps. wait() reaps the process and resets pid_, which
 * tells the destructor whether there is still a process to kill.
 */
#include "bench/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

long long monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000LL + t.tv_nsec / 1000;
}

// The deadline is absolute, so a sleep cut short by a signal resumes towards the same instant.
// 2,500,000 us becomes 2 s and 500,000,000 ns.
void sleep_until_us(long long at_us) {
    const timespec t{static_cast<time_t>(at_us / 1'000'000),
                     static_cast<long>(at_us % 1'000'000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

bool child::start(const std::vector<std::string>& argv, const environment& env,
                  const std::string& stderr_file) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the program; the dup2 copies lack the flag
    // and survive execv. A leftover write end of its own input would keep it from seeing end of
    // file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    start_us_ = monotonic_us();
    pid_ = fork();
    if (pid_ == 0) {
        const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execv(args[0], args.data());
        // Reached only when execv fails: the message lands in stderr_file, and wait() reports exit
        // code 127 although start() returned true. _exit avoids flushing stdio buffers inherited
        // from the driver.
        std::perror(args[0]);
        _exit(127);
    }
    // While the driver held out[1], the reader would get no end of file.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) {
        return false;
    }
    reader_ = std::thread(&child::read_output, this);
    return true;
}

child::~child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) {
        close(input_);
    }
    // The reader still uses output_, so it must be joined before that descriptor is closed.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (output_ >= 0) {
        close(output_);
    }
}

void child::type(std::string_view text) {
    [[maybe_unused]] const ssize_t written = write(input_, text.data(), text.size());
}

void child::read_output() {
    // Holds a partial line between reads; only a newline moves it to lines_.
    std::string line;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(output_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            const std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            line.clear();
            printed_.notify_all();
        }
    }
    const std::lock_guard lock(mutex_);
    output_closed_ = true;
    printed_.notify_all();
}

// Lines printed before the call count too, since the whole of lines_ is searched.
bool child::wait_for_line(std::string_view text, int nth, double timeout_s) {
    std::unique_lock lock(mutex_);
    const auto seen = [&] {
        int count = 0;
        for (const auto& line : lines_) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count >= nth;
    };
    // Closed output ends the wait early, as no further line can come.
    printed_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                      [&] { return seen() || output_closed_; });
    return seen();
}

child_end child::wait(double timeout_s) {
    child_end end;
    const long long deadline = monotonic_us() + static_cast<long long>(timeout_s * 1e6);
    rusage usage{};
    for (;;) {
        // WNOHANG returns 0 while the child runs, so the loop polls every 20 ms, and wall_us can
        // include about that much delay.
        const pid_t done = wait4(pid_, &end.status, WNOHANG, &usage);
        if (done == pid_) {
            end.exited = true;
            break;
        }
        if (done < 0 || monotonic_us() > deadline) {
            kill(pid_, SIGKILL);
            wait4(pid_, &end.status, 0, &usage);
            break;
        }
        usleep(20'000);
    }
    end.wall_us = monotonic_us() - start_us_;
    end.cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
                 usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    // The pid may be reused once reaped, so the destructor must not signal it.
    pid_ = -1;
    return end;
}

bool read_program_usage(const std::string& file, program_usage* usage) {
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) {
        return false;
    }
    // Fewer than four numbers gives false, but fields already parsed keep their new values.
    const int n = std::fscanf(in, "%lld %lld %lld %lld", &usage->cpu_us, &usage->wall_us,
                              &usage->maxrss_kib, &usage->wrapper_cpu_us);
    std::fclose(in);
    return n == 4;
}
