/*
 * Times the queries that a bench_floor process sends over a pseudo-terminal. The constructor
 * starts the process and then a thread that stamps completed queries; the mutex guards the stamps,
 * so periods_ms can be called while the thread is still adding to them.
 */
#include "bench/poll_floor_timing.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>

#include "protocol/frame_codec.h"

poll_floor_timing::poll_floor_timing(const std::string& bench_floor, const std::string& work_file) {
    int port = -1;
    char port_path[256];
    if (openpty(&master_, &port, port_path, nullptr, nullptr) != 0) {
        return;
    }
    close(port);  // the floor opens it by its name, as a program opens its port
    // Set before the process starts, so that it does not inherit the master and keep the terminal
    // open after the destructor closes it here.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    ok_ = process_.start({bench_floor, "poll", port_path}, {}, work_file + ".stderr");
    if (ok_) {
        reader_ = std::thread(&poll_floor_timing::read_queries, this);
    }
}

poll_floor_timing::~poll_floor_timing() {
    // The order matters: the thread sees stop_ after at most one poll timeout of 100 ms, and the
    // master is closed only after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    if (master_ >= 0) {
        close(master_);
    }
}

void poll_floor_timing::read_queries() {
    std::size_t bytes = 0;  // of the query under way
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        std::uint8_t got[64];
        const ssize_t n = read(master_, got, sizeof got);
        if (n <= 0) {
            continue;  // the floor has not opened its port yet
        }
        // Stamped before the lock is taken, so that waiting for periods_ms to finish copying does
        // not count as lateness.
        const long long now = monotonic_us();
        bytes += static_cast<std::size_t>(n);
        // A query may come in pieces: 3 bytes and then 4 make one 7-byte frame, stamped at the
        // second read. The remainder counts towards the next query.
        if (bytes >= protocol::frame_size) {
            bytes %= protocol::frame_size;
            const std::lock_guard lock(mutex_);
            arrivals_us_.push_back(now);
        }
    }
}

std::vector<double> poll_floor_timing::periods_ms() {
    const std::lock_guard lock(mutex_);
    std::vector<double> periods;
    // Starts at the second arrival: n stamps give n - 1 periods, and fewer than two give none.
    for (std::size_t i = 1; i < arrivals_us_.size(); ++i) {
        periods.push_back(double(arrivals_us_[i] - arrivals_us_[i - 1]) / 1000.0);
    }
    return periods;
}
