/*
 * Decides the fate of one reply from the seeded generator: its delay, then its loss, then any junk
 * ahead of it.
 */
#include "model/faults.h"

namespace {

constexpr int most_noise_bytes = 4;

}  // namespace

bool reply_faults::chance(double p) {
    // A chance of 0 draws no number, so a fault switched off leaves the sequence for the others
    // unchanged.
    return p > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p;
}

reply_plan reply_faults::plan(double t) {
    reply_plan out;
    out.due = t + config_.late_ms / 1000.0;
    if (chance(config_.drop)) {
        out.dropped = true;
        return out;
    }
    if (chance(config_.noise)) {
        const int n = std::uniform_int_distribution<int>(1, most_noise_bytes)(random_);
        // Up to 0x7F the top bit stays clear, which keeps the start mark out of the junk.
        std::uniform_int_distribution<int> junk(0x00, 0x7F);
        for (int i = 0; i < n; ++i) {
            out.noise.push_back(static_cast<std::uint8_t>(junk(random_)));
        }
    }
    return out;
}
