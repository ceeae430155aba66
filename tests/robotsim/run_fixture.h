// The wire of a run on a real pseudo-terminal, driven through the loop, with the test playing the
// program at the slave's end and an output that keeps everything it is told. The run's time is
// the fixture's own: it moves on to the next deadline only when a wait finds nothing to read, so
// that what the tests read from the times is exact, however busy the machine.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run/loop.h"
#include "run/output.h"
#include "run/pty.h"
#include "run/sim_dir.h"
#include "run/wire.h"

struct kept_event {
    double t;
    std::string who;  // prog>ctl, ctl>prog, or "note"
    std::string meaning;
};

class keeping_output final : public run_output {
  public:
    void wire(double t, std::string_view who, std::span<const std::uint8_t>,
              std::string_view meaning) override {
        events.push_back({t, std::string(who), std::string(meaning)});
    }
    void note(double t, std::string_view text) override {
        events.push_back({t, "note", std::string(text)});
    }
    std::vector<kept_event> from(std::string_view who) const {
        std::vector<kept_event> out;
        for (const kept_event& e : events) {
            if (e.who == who) {
                out.push_back(e);
            }
        }
        return out;
    }

    std::vector<kept_event> events;
};

// A deadline every 50 ms of the run's time, so that the run's time goes on while the test
// waits for a reply that never comes.
class heartbeat final : public loop_part {
  public:
    explicit heartbeat(const sim_clock& clock) : clock_(clock) {}
    std::optional<double> deadline() const override { return clock_.now() + 0.05; }

  private:
    const sim_clock& clock_;
};

class wire_fixture {
  public:
    explicit wire_fixture(const robotsim_options& options = {}) {
        pty_pair pty;
        if (!open_pty(&pty)) {
            return;
        }
        program_ = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        clock.go_virtual();
        dir_ = std::make_unique<sim_dir>(pty.slave_path);
        wire = std::make_unique<wire_link>(std::move(pty), *dir_, options, out, clock);
    }
    ~wire_fixture() {
        if (program_ >= 0) {
            close(program_);
        }
    }
    bool ok() const { return program_ >= 0 && dir_->ok(); }

    // The controller, then the wire: the order of the run.
    void connect(controller_part& controller) {
        wire->connect(controller);
        loop.add(controller);
        loop.add(*wire);
        loop.add(heartbeat_);
    }

    // The program writes.
    void send(const std::string& bytes) {
        [[maybe_unused]] const ssize_t n = write(program_, bytes.data(), bytes.size());
    }

    // Turns the loop until `done` holds, or for `limit` of the wall clock at most; false when it
    // never held. A wait that finds nothing to read moves the run's time to the next deadline;
    // the wait is a real one, as the pseudo-terminal hands bytes over a moment after they were
    // written.
    bool turn_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            const int ready = loop.serve(std::chrono::milliseconds(5));
            if (ready < 0) {
                return false;
            }
            const auto next = loop.next_deadline();
            if (ready == 0 && next && *next > clock.now()) {
                clock.move_to(*next);
            }
        }
        return true;
    }

    // Turns the loop until the program has `n` bytes of replies, or for `limit` at most, and
    // gives what came.
    std::string receive(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string got;
        turn_until(
            [&] {
                char bytes[64];
                const ssize_t k = read(program_, bytes, sizeof bytes);
                if (k > 0) {
                    got.append(bytes, static_cast<std::size_t>(k));
                }
                return got.size() >= n;
            },
            limit);
        return got;
    }

    sim_clock clock;
    keeping_output out;
    event_loop loop{clock};
    std::unique_ptr<wire_link> wire;

  private:
    heartbeat heartbeat_{clock};
    int program_ = -1;
    std::unique_ptr<sim_dir> dir_;
};

// Frames as the program writes them.
inline std::string frame_of(int code, int arg1 = 0, int arg2 = 0) {
    const arduino_frame f = arduino_encode1(
        arduino_encode2({static_cast<std::int16_t>(code), static_cast<std::int16_t>(arg1),
                         static_cast<std::int16_t>(arg2)}));
    return std::string(f.begin(), f.end());
}
