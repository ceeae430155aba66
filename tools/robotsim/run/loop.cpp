/*
 * Waits on the descriptors of all parts together and hands out time and readiness. wait() turns
 * the soonest deadline into a timeout for serve(), which collects the descriptors afresh, polls,
 * calls on_time for every part and only then on_ready for the ready ones. fds_ and owners_ are
 * filled in step, so the same index gives a descriptor and its part.
 */
#include "run/loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

// A wait is cut at a minute so that a deadline far away is checked again now and then.
constexpr double longest_wait_ms = 60000.0;

}  // namespace

std::optional<double> event_loop::next_deadline() const {
    std::optional<double> next;
    for (const loop_part* part : parts_) {
        if (const auto t = part->deadline()) {
            next = std::min(next.value_or(*t), *t);
        }
    }
    return next;
}

bool event_loop::wait() {
    std::optional<std::chrono::nanoseconds> longest;
    if (const auto next = next_deadline()) {
        // Rounded up so as not to wake before the deadline and spin: 2.3 ms away waits 3 ms. A
        // deadline already past gives 0, a poll that does not block.
        const double wait_ms = std::ceil((*next - clock_.now()) * 1000.0);
        longest =
            std::chrono::milliseconds(static_cast<int>(std::clamp(wait_ms, 0.0, longest_wait_ms)));
    }
    return serve(longest) >= 0;
}

int event_loop::serve(std::optional<std::chrono::nanoseconds> longest) {
    // Kept from wait to wait, so that a run in its steady part allocates nothing here.
    fds_.clear();
    owners_.clear();
    for (loop_part* part : parts_) {
        watched_.clear();
        part->watch(&watched_);
        for (int fd : watched_) {
            fds_.push_back({fd, POLLIN, 0});
            owners_.push_back(part);
        }
    }
    timespec timeout{};
    if (longest) {
        timeout.tv_sec = static_cast<time_t>(longest->count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(longest->count() % 1'000'000'000);
    }
    // A null timeout waits without limit, which happens when no part has a deadline.
    int ready = ppoll(fds_.data(), fds_.size(), longest ? &timeout : nullptr, nullptr);
    // An interrupting signal is no failure: the parts still get their time, and the result below
    // becomes 0.
    if (ready < 0 && errno != EINTR) {
        return -1;
    }
    // Read once after the wait, so that every part sees the same moment.
    const double t = clock_.now();
    for (loop_part* part : parts_) {
        part->on_time(t);
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].revents != 0) {
            owners_[i]->on_ready(fds_[i].fd);
        }
    }
    return std::max(ready, 0);
}

void event_loop::run_ahead(double limit) {
    for (loop_part* part : parts_) {
        part->run_ahead(limit);
    }
}

bool event_loop::running_ahead() const {
    return std::any_of(parts_.begin(), parts_.end(),
                       [](const loop_part* part) { return part->running_ahead(); });
}

void event_loop::tell_stop() {
    for (loop_part* part : parts_) {
        part->on_stop();
    }
}

void event_loop::tell_continue() {
    for (loop_part* part : parts_) {
        part->on_continue();
    }
}
