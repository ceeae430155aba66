/*
 * Bytes read from the pseudo-terminal's master are cut into events by reader_, and take() reports
 * each, queues the queries among them and hands it to the controller. A reply comes back through
 * reply(), which pairs it with the oldest open query and lets the fault plan decide: dropped, sent
 * at once, or parked in late_ until on_time() finds it due. connect() must come before the first
 * event is read, as take() uses the controller unchecked. Once the cable is pulled nothing more is
 * read, and replies are only reported as not sent.
 */
#include "run/wire.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "model/trace.h"
#include "platform/sim_folder.h"
#include "protocol/request_codes.h"
#include "protocol/serial_line.h"

namespace {

constexpr std::size_t chunk = 4096;
constexpr double reply_window = protocol::reply_window_us / 1e6;  // s
constexpr std::chrono::seconds longest_let_go{1};
constexpr std::chrono::milliseconds let_go_poll{1};

// Whether a program, or what it left behind, holds the port's lock. A port still in exclusive
// mode turns robotsim away where it is not root: held.
bool port_held(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Any other failure, such as a path that is gone, counts as not held, so await_let_go()
        // does not wait for it.
        return errno == EBUSY;
    }
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

}  // namespace

wire_link::wire_link(pty_pair pty, sim_dir& dir, const robotsim_options& options, run_output& out,
                     const sim_clock& clock)
    : pty_(std::move(pty)),
      dir_(dir),
      unplug_at_(options.unplug_at),
      faults_(options.faults),
      out_(out),
      clock_(clock) {}

void wire_link::watch(std::vector<int>* fds) const {
    if (pty_.master >= 0) {
        fds->push_back(pty_.master);
    }
}

std::optional<double> wire_link::deadline() const {
    std::optional<double> next;
    // value_or(t) lets the first time stand when there is none yet.
    const auto consider = [&next](double t) { next = std::min(next.value_or(t), t); };
    if (unplug_at_ && !unplugged_) {
        consider(*unplug_at_);
    }
    for (const pending_reply& reply : late_) {
        consider(reply.due);
    }
    return next;
}

void wire_link::on_time(double t) {
    // The cable goes before the replies: one due at the very moment of the unplugging is reported
    // as not sent.
    if (unplug_at_ && !unplugged_ && *unplug_at_ <= t) {
        unplug(t);
    }
    // Stable, so replies due at the same moment go out in the order they were made.
    std::stable_sort(late_.begin(), late_.end(),
                     [](const pending_reply& a, const pending_reply& b) { return a.due < b.due; });
    while (!late_.empty() && late_.front().due <= t) {
        send(late_.front(), t);
        late_.erase(late_.begin());
    }
}

void wire_link::on_ready(int /*fd*/) {
    std::uint8_t bytes[chunk];
    while (pty_.master >= 0) {
        const ssize_t n = read(pty_.master, bytes, sizeof bytes);
        // EAGAIN means the master is drained, and after EINTR the rest is left for the next call;
        // other errors count as a pulled cable.
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                out_.note(clock_.now(), std::string("wire read failed: ") + std::strerror(errno));
                unplug(clock_.now());
            }
            return;
        }
        from_program_ += static_cast<std::uint64_t>(n);
        const double t = clock_.now();
        for (const wire_event& event : reader_.feed({bytes, static_cast<std::size_t>(n)})) {
            take(event, t);
        }
    }
}

void wire_link::await_let_go() const {
    // Real time, not clock_: the run's time may stand still while this waits.
    const auto give_up = std::chrono::steady_clock::now() + longest_let_go;
    while (port_held(pty_.slave_path) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(let_go_poll);
    }
}

void wire_link::read_rest() {
    on_ready(pty_.master);
}

void wire_link::finish(double t) {
    if (const auto cut = reader_.finish()) {
        take(*cut, t);
    }
}

void wire_link::take(const wire_event& event, double t) {
    // Reported and queued before the controller takes it, so that a reply made inside that call
    // follows its query in the outputs and finds it in queries_.
    out_.wire(t, from_program, event.bytes, describe_incoming(event));
    if (event.what == wire_event::kind::frame) {
        arduino_frame frame{};
        std::copy(event.bytes.begin(), event.bytes.end(), frame.begin());
        const int request_code = arduino_decode2(arduino_decode1(frame)).code;
        if (request_is_query(request_code)) {
            queries_.push_back({request_code, t});
        }
    }
    controller_->take(event, t);
}

void wire_link::reply(const arduino_frame& frame, double t) {
    std::optional<query> answered;
    // The query is used up even if its reply is then dropped, so the next reply still pairs with
    // the next query.
    if (!queries_.empty()) {
        answered = queries_.front();
        queries_.pop_front();
    }
    const reply_plan plan = faults_.plan(t);
    const double now = clock_.now();
    pending_reply out{
        plan.due, plan.noise, frame,
        describe_reply(answered ? answered->code : 0, arduino_decode2(arduino_decode1(frame))),
        answered ? std::optional<double>(answered->t) : std::nullopt};
    if (plan.dropped) {
        // A reply can be made for a moment still ahead; its drop is told no later than now.
        out_.wire(std::min(t, now), from_controller, out.frame, "dropped: " + out.meaning);
    } else if (plan.due > now) {
        // A late fault, or a reply made for a later moment (the model's, at the end of its
        // frame on the line in virtual time); marked late when it goes out, if it is by then.
        late_.push_back(std::move(out));
    } else {
        send(out, t);
    }
}

void wire_link::send(const pending_reply& reply, double t) {
    if (unplugged_) {
        out_.wire(t, from_controller, reply.frame, "not sent, unplugged: " + reply.meaning);
        return;
    }
    std::vector<std::uint8_t> bytes = reply.noise;
    bytes.insert(bytes.end(), reply.frame.begin(), reply.frame.end());
    if (!reply.noise.empty()) {
        out_.wire(t, from_controller, reply.noise, "noise without a start mark");
    }
    // Asked at 2.000 s and sent at 2.150 s, a reply is 150 ms old, and is called late only if
    // reply_window is shorter.
    if (reply.asked_at && t - *reply.asked_at > reply_window) {
        char late[64];
        std::snprintf(late, sizeof late,
                      "late, %.0f ms after its query: ", (t - *reply.asked_at) * 1000.0);
        out_.wire(t, from_controller, reply.frame, late + reply.meaning);
    } else {
        out_.wire(t, from_controller, reply.frame, reply.meaning);
    }
    const ssize_t written = write(pty_.master, bytes.data(), bytes.size());
    // A failed write returns -1 and adds nothing, a short one adds what went in: the clock in
    // virtual time goes by this count.
    to_program_ += static_cast<std::uint64_t>(std::max<ssize_t>(written, 0));
    if (written != static_cast<ssize_t>(bytes.size())) {
        out_.note(t, "the reply did not fit into the pseudo-terminal");
    }
}

void wire_link::unplug(double t) {
    // Also set after a failed read, which keeps a planned unplugging from happening a second time.
    unplugged_ = true;
    close_pty(&pty_);
    dir_.unplug();
    out_.note(t, std::string("unplugged: the pseudo-terminal is gone and ") +
                     sim_folder::serial_file + " removed");
    out_.unplugged(t);
}
