// The steady part of a program run, from the end of start-up to the end of the run (or of the
// window the run closes earlier): the heap allocations made in it, and the CPU time and wake-ups
// of the program and of the floor beside it over the wall time between the two samples of the
// CPU sampler.
#pragma once

#include <cstdint>
#include <optional>

#include "bench/alloc_counter.h"
#include "bench/child.h"
#include "bench/cpu_sampler.h"
#include "bench/floor_process.h"
#include "bench/runs.h"

class steady_part {
  public:
    // Marks the end of start-up.
    steady_part(const alloc_counter& allocs, cpu_sampler& cpu, const floor_process& floor)
        : allocs_(allocs),
          cpu_(cpu),
          floor_(floor),
          allocs_at_start_(allocs.value()),
          cpu_at_start_(cpu.latest()),
          floor_at_start_(floor.now()) {}

    // False when the sampler had not found the program by the end of start-up.
    bool program_found() const { return cpu_at_start_.at_us != 0; }

    // Ends the window of CPU time and wake-ups before the end of the run.
    void close_window() {
        cpu_at_end_ = cpu_.latest();
        floor_at_end_ = floor_.now();
    }

    // At the end of the run, the process the driver started having ended as `end`.
    void finish(const child_end& end, program_run* run) {
        run->allocs_after_start_up = allocs_.value() - allocs_at_start_;
        if (!cpu_at_end_) {
            close_window();
        }
        run->steady_cpu_ns = cpu_at_end_->cpu_ns - cpu_at_start_.cpu_ns;
        run->steady_wakes = cpu_at_end_->wakes - cpu_at_start_.wakes;
        run->steady_wall_us = cpu_at_end_->at_us - cpu_at_start_.at_us;
        run->floor_cpu_ns = floor_at_end_.cpu_ns - floor_at_start_.cpu_ns;
        run->floor_wakes = floor_at_end_.wakes - floor_at_start_.wakes;
        run->started_cpu_us = end.cpu_us;
        run->started_wall_us = end.wall_us;
    }

  private:
    const alloc_counter& allocs_;
    cpu_sampler& cpu_;
    const floor_process& floor_;
    std::uint64_t allocs_at_start_;
    cpu_sampler::sample cpu_at_start_;
    thread_figures floor_at_start_;
    std::optional<cpu_sampler::sample> cpu_at_end_;
    thread_figures floor_at_end_;
};
