// The wire between the program and the controller: the pseudo-terminal's master. What the program
// writes is cut into frames, told to the outputs and handed to the controller; the controller's
// replies go out through the faults of the command line (noise, drops, delays) and the cable can
// be pulled at a given time.
#pragma once

#include <deque>
#include <vector>

#include "model/faults.h"
#include "model/frame_reader.h"
#include "run/controller_part.h"
#include "run/options.h"
#include "run/output.h"
#include "run/pty.h"
#include "run/sim_dir.h"

class wire_link final : public loop_part {
  public:
    wire_link(pty_pair pty, sim_dir& dir, const robotsim_options& options, run_output& out,
              const sim_clock& clock);
    ~wire_link() override { close_pty(&pty_); }

    void connect(controller_part& controller) { controller_ = &controller; }

    // A reply of the controller, made at time t, for the oldest query not answered yet.
    void reply(const arduino_frame& frame, double t);
    // Until nobody holds the port's lock, 1 s at most: a program gone without its own rest frames
    // (SIGKILL) leaves them to its guardian, which lets the lock go only once they are written.
    void await_let_go() const;
    // What the program wrote before it ended, still waiting in the pseudo-terminal.
    void read_rest();
    // The program has gone: a frame it began and never completed.
    void finish(double t);

    // The bytes that have passed the pseudo-terminal, for the clock in virtual time.
    struct flow {
        bool open;  // false once unplugged
        int slave;  // robotsim's own descriptor of the program's end
        std::uint64_t from_program;
        std::uint64_t to_program;
    };
    flow counts() const { return {pty_.master >= 0, pty_.slave, from_program_, to_program_}; }

    void watch(std::vector<int>* fds) const override;
    std::optional<double> deadline() const override;
    void on_time(double t) override;
    void on_ready(int fd) override;

  private:
    // A reply made, waiting for its time to go out.
    struct pending_reply {
        double due;
        std::vector<std::uint8_t> noise;
        arduino_frame frame;
        std::string meaning;
        std::optional<double> asked_at;  // when its query came; nothing for a reply to none
    };

    struct query {
        int code;
        double t;
    };

    void take(const wire_event& event, double t);
    void send(const pending_reply& reply, double t);
    void unplug(double t);

    pty_pair pty_;
    sim_dir& dir_;
    std::optional<double> unplug_at_;
    reply_faults faults_;
    run_output& out_;
    const sim_clock& clock_;
    controller_part* controller_ = nullptr;
    frame_reader reader_;
    std::deque<query> queries_;  // the queries not answered yet, oldest first
    std::vector<pending_reply> late_;
    bool unplugged_ = false;
    std::uint64_t from_program_ = 0;
    std::uint64_t to_program_ = 0;
};
