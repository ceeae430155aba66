// Faults put on the controller's replies, as a flaky cable or firmware would: junk bytes without
// the start mark ahead of a reply, replies lost, replies late. Drawn from a seeded generator, so
// a run repeats with the same seed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

struct fault_config {
    double noise = 0;  // chance of junk bytes ahead of a reply
    double drop = 0;   // chance that a reply is never sent
    int late_ms = 0;   // every reply sent this long after its query
    unsigned seed = 1;
};

struct reply_plan {
    bool dropped = false;
    std::vector<std::uint8_t> noise;  // sent right before the reply
    double due = 0;                   // s
};

class reply_faults {
  public:
    explicit reply_faults(fault_config config) : config_(config), random_(config.seed) {}
    // What becomes of a reply made at time t.
    reply_plan plan(double t);

  private:
    bool chance(double p);

    fault_config config_;
    std::mt19937 random_;
};
