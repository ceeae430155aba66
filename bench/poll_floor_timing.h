// The poll periods that the machine allows: a poll floor (bench_floor poll, floor.cpp) on a
// pseudo-terminal of the driver's, whose master a thread of the driver reads as robotsim reads
// the program's, stamping each query as it arrives. Started beside a run, it is late at the
// same moments as the program under the same load; the poll rows allow the program that lateness.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/child.h"

class poll_floor_timing {
  public:
    // `work_file`: a name for the floor's standard error.
    poll_floor_timing(const std::string& bench_floor, const std::string& work_file);
    ~poll_floor_timing();
    poll_floor_timing(const poll_floor_timing&) = delete;
    poll_floor_timing& operator=(const poll_floor_timing&) = delete;

    bool ok() const { return ok_; }
    // From each query's arrival to the next so far, in ms.
    std::vector<double> periods_ms();

  private:
    void read_queries();

    int master_ = -1;
    bool ok_ = false;
    child process_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<long long> arrivals_us_;
    std::thread reader_;
};
