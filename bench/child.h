// A program started by the benchmark driver: its standard input on a pipe that the driver writes,
// its standard output read line by line on a thread of its own, its standard error in a file, and
// at its end the resource use that wait4 reports.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct child_end {
    bool exited = false;   // false: still running at the deadline, then killed
    int status = 0;        // as wait4 gives it
    long long cpu_us = 0;  // user + system, the child and the children it waited for
    long long wall_us = 0;
};

class child {
  public:
    using environment = std::vector<std::pair<std::string, std::string>>;

    // Starts argv[0] with `env` added to the driver's environment; false if it could not start.
    bool start(const std::vector<std::string>& argv, const environment& env,
               const std::string& stderr_file);
    ~child();

    pid_t pid() const { return pid_; }
    void type(std::string_view text);
    // Waits until the nth line (from 1) that contains `text` has been printed.
    bool wait_for_line(std::string_view text, int nth, double timeout_s);
    // Waits for the end, killing the child at the deadline.
    child_end wait(double timeout_s);

  private:
    void read_output();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    long long start_us_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable printed_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;
};

// What bench_child wrote of the program it ran (see bench_child.cpp).
struct program_usage {
    long long cpu_us = 0;
    long long wall_us = 0;
    long long maxrss_kib = 0;
    long long wrapper_cpu_us = 0;
};

bool read_program_usage(const std::string& file, program_usage* usage);

long long monotonic_us();
void sleep_until_us(long long at_us);
