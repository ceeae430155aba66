// The controller part that runs the firmware itself on the emulated board (tools/avrsim, a
// child process) instead of the built-in model: the program's bytes go to the board's serial
// line unchanged and the board's replies come back through robotsim, so that the trace and the
// faults work as with the model; the path comes from the wheels' step pulses, the marks and
// the ink from the servo outputs, and the battery rule drives the two ADC inputs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arduino.h"
#include "board_outputs.h"
#include "board_process.h"
#include "controller.h"
#include "frame_reader.h"

struct firmware_config {
    std::string firmware;  // the .elf
    std::string avrsim;    // the emulated board's program
    battery_rule battery;
};

// A whole reply of the board, or bytes of its that make none.
struct board_reply {
    std::optional<arduino_frame> frame;
    std::vector<std::uint8_t> bytes;
    std::string meaning;
};

class firmware_controller {
  public:
    firmware_controller(firmware_config config, note_sink note);

    // Starts the board; at time 0 of the run.
    bool start(double t, std::string* error);
    int wire() const { return board_.wire(); }
    int events() const { return board_.events(); }

    // The program's bytes as they came, cut frames and stray bytes too: the firmware has to
    // cope with them as on a real line.
    void relay(std::span<const std::uint8_t> bytes, double t);
    // A whole frame among them, decoded: for the meaning of the reply to come.
    void saw_request(arduino_message request);
    // What the board has sent back, in order.
    std::vector<board_reply> read_replies();
    // The board's pin events that have come in.
    void read_pins();

    void course_ended(double t);
    void tick(double t);
    std::optional<double> next_deadline() const;
    // The program has gone: the board is stopped where it is.
    void finish(double t);

    const robot_path& path() const { return path_; }
    int motions() const { return motions_; }

  private:
    void set_battery(int first, int second);
    void drain(double t);
    double run_time(std::uint64_t board_micros) const;

    firmware_config config_;
    note_sink note_;
    robot_path path_;
    board_process board_;
    board_outputs outputs_;
    frame_reader replies_;
    std::vector<int> queries_;  // sent and not answered yet, oldest first
    double board_start_ = 0;    // run time at the board's time 0
    int motions_ = 0;
    bool drained_ = false;
};
