// The floor of a CPU row, started beside the program it is compared with: bench_floor making the
// wake-ups of the program's job with the fewest system calls (see floor.cpp), its CPU time and
// wake-ups read from /proc as the program's are, over the same window.
#pragma once

#include <string>

#include "bench/child.h"
#include "bench/cpu_sampler.h"

class floor_process {
  public:
    enum class job { poll, buttons };

    // `work_file`: a name for its standard error. `gpio_file`: for the buttons, the program's;
    // made here when it is not there yet, and so kept when the run writes it afresh.
    floor_process(const std::string& bench_floor, job what, const std::string& work_file,
                  const std::string& gpio_file = "");

    bool ok() const { return ok_; }
    const char* name() const { return what_ == job::poll ? "poll" : "buttons"; }
    // Its CPU time and wake-ups so far.
    thread_figures now() const;

  private:
    job what_;
    bool ok_ = false;
    child process_;  // killed when the floor goes
};
