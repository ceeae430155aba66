// The controller part that runs the firmware itself on the emulated board (tools/avrsim, a
// child process) in place of the built-in model: the program's bytes go to the board's serial
// line as they came, cut frames and stray bytes too, and the board's replies go back through
// the wire and its faults like the model's; the path comes from the wheels' step pulses, the
// marks and the ink from the servo outputs, and the battery rule drives the two ADC inputs.
//
// In virtual time the board runs in step with the run's clock: before the clock moves on, the
// board runs ahead to where it means to go, stopping early at the end of a reply, which is then
// the board's next moment; what the board did comes in at the times of the cycles it happened
// at, each once the run's time has reached it. So the board is at the run's time whenever the
// program's bytes come, and they start on its line then.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "board/board_outputs.h"
#include "board/board_process.h"
#include "model/battery.h"
#include "model/frame_reader.h"
#include "run/controller_part.h"

struct firmware_config {
    std::string firmware;  // the .elf
    std::string avrsim;    // the emulated board's program
    battery_rule battery;
    bool virtual_time = false;
};

class firmware_controller final : public controller_part {
  public:
    firmware_controller(firmware_config config, controller_hooks hooks, const sim_clock& clock);

    // Starts the board, before the program starts; false with robotsim's message said.
    bool start();

    void take(const wire_event& sent, double t) override;
    void course_ended(double t) override;
    // The program has gone: the board gets a moment for its last requests, then it stops.
    void finish(double t) override;

    pose pose_at(double) const override { return outputs_.where(); }
    const robot_path& path() const override { return path_; }
    int motions() const override { return motions_; }
    battery_level battery_at(double) const override { return battery_; }

    void watch(std::vector<int>* fds) const override;
    std::optional<double> deadline() const override;
    void on_time(double t) override;
    void on_ready(int fd) override;
    void run_ahead(double limit) override;
    bool running_ahead() const override;

  private:
    void write_to_board(const wire_event& sent, double t);
    void read_replies();
    void read_pins();
    void take_replies(std::span<const std::uint8_t> bytes, double t);
    // Virtual time: the board is brought to time t if it is not there yet, and what it did
    // until then is taken in.
    void catch_up(double t);
    double run_on(double t);
    void take_in(std::vector<pin_event> events);
    void deliver(double t);
    std::uint64_t board_cycle(double t) const;
    void set_battery(battery_level level);
    void drain(double t);
    double run_time(std::uint64_t cycle) const;

    firmware_config config_;
    controller_hooks hooks_;
    const sim_clock& clock_;
    robot_path path_;
    board_process board_;
    board_outputs outputs_;
    frame_reader replies_;
    std::deque<pin_event> pending_;  // virtual time: what the board did beyond the run's time
    std::chrono::steady_clock::time_point board_zero_;  // the board's time 0
    battery_level battery_;
    int motions_ = 0;
    bool drained_ = false;
};
