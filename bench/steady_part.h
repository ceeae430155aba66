// The steady part of a program run, from the end of start-up to the end of the run: the heap
// allocations made in it, and the CPU time the program took over the wall time between the two
// samples of the CPU sampler.
#pragma once

#include <cstdint>

#include "bench/alloc_counter.h"
#include "bench/child.h"
#include "bench/cpu_sampler.h"
#include "bench/runs.h"

class steady_part {
  public:
    // Marks the end of start-up.
    steady_part(const alloc_counter& allocs, cpu_sampler& cpu)
        : allocs_(allocs),
          cpu_(cpu),
          allocs_at_start_(allocs.value()),
          cpu_at_start_(cpu.latest()) {}

    // False when the sampler had not found the program by the end of start-up.
    bool program_found() const { return cpu_at_start_.at_us != 0; }

    // At the end of the run, the process the driver started having ended as `end`.
    void finish(const child_end& end, program_run* run) {
        run->allocs_after_start_up = allocs_.value() - allocs_at_start_;
        const cpu_sampler::sample cpu_at_end = cpu_.latest();
        run->steady_cpu_ns = cpu_at_end.cpu_ns - cpu_at_start_.cpu_ns;
        run->steady_wall_us = cpu_at_end.at_us - cpu_at_start_.at_us;
        run->started_cpu_us = end.cpu_us;
        run->started_wall_us = end.wall_us;
    }

  private:
    const alloc_counter& allocs_;
    cpu_sampler& cpu_;
    std::uint64_t allocs_at_start_;
    cpu_sampler::sample cpu_at_start_;
};
