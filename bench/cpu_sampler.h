// The CPU time of a running program, read from /proc every 50 ms: the time its threads have spent
// on a CPU (user and system) from the scheduler's statistics, to the nanosecond, and the times
// they woke up (their voluntary context switches: each sleep or wait that blocked). The program
// is found among the descendants of the process the driver started by its executable.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// One thread's figures as /proc tells them; false when it has ended.
struct thread_figures {
    long long cpu_ns = 0;
    long long wakes = 0;
};
bool read_thread_figures(const std::string& task_dir, thread_figures* figures);

class cpu_sampler {
  public:
    struct sample {
        long long cpu_ns = 0;
        long long wakes = 0;
        long long at_us = 0;  // monotonic; 0 before the program was found
    };

    cpu_sampler(pid_t root, std::string executable);
    ~cpu_sampler();
    cpu_sampler(const cpu_sampler&) = delete;
    cpu_sampler& operator=(const cpu_sampler&) = delete;

    // The latest sample; after the program's end, the last one taken while it ran.
    sample latest();

  private:
    void run();
    void take_sample();

    pid_t root_;
    std::string executable_;
    pid_t program_ = -1;
    std::map<pid_t, thread_figures> threads_;  // a thread that has ended keeps its last figures
    std::mutex mutex_;
    sample latest_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
