// The outputs of a run: what is told what happens as it happens (the trace, the picture, the live
// page of live_page.h). Every event has a default that ignores it, so an output takes only what
// it shows. An output is a loop part too, for one that serves descriptors of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/battery.h"
#include "model/buttons.h"
#include "model/motion.h"
#include "model/path.h"
#include "run/loop.h"

// What the outputs are shown of the run at one time, whichever controller runs it.
struct run_snapshot {
    pose where;  // where the robot is by now, on its way through a motion too
    const robot_path& path;
    battery_level battery;
    int motions;  // straight runs and turns requested so far
};

class run_output : public loop_part {
  public:
    // Bytes on the wire, `who` from_program or from_controller (trace.h), with their meaning.
    virtual void wire(double /*t*/, std::string_view /*who*/,
                      std::span<const std::uint8_t> /*bytes*/, std::string_view /*meaning*/) {}
    // What robotsim or the controller tells of itself.
    virtual void note(double /*t*/, std::string_view /*text*/) {}
    // The cable between the program and the controller is gone (unplugged, or the link broke).
    virtual void unplugged(double /*t*/) {}
    // A line the program wrote on its standard output, without its line end.
    virtual void console_line(double /*t*/, std::string_view /*line*/) {}
    // The buttons held from time t on, whichever panel pressed them.
    virtual void buttons(double /*t*/, button_set /*held*/) {}
    // After every wake of the loop: the pose, the path and the battery may have changed.
    virtual void update(double /*t*/, const run_snapshot& /*run*/) {}
    // The program has ended with `wait_status` (as waitpid gives it); the course is complete.
    virtual void ended(double /*t*/, int /*wait_status*/, const run_snapshot& /*run*/) {}
    // robotsim stays after the program has ended, until it gets a signal to end (a page that is
    // still being looked at).
    virtual bool stays() const { return false; }
};

// Every output of the run, told each event in the order they were added.
class output_list final : public run_output {
  public:
    run_output& add(std::unique_ptr<run_output> output);
    const std::vector<std::unique_ptr<run_output>>& members() const { return outputs_; }

    void wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
              std::string_view meaning) override;
    void note(double t, std::string_view text) override;
    void unplugged(double t) override;
    void console_line(double t, std::string_view line) override;
    void buttons(double t, button_set held) override;
    void update(double t, const run_snapshot& run) override;
    void ended(double t, int wait_status, const run_snapshot& run) override;
    bool stays() const override;

  private:
    std::vector<std::unique_ptr<run_output>> outputs_;
};

// The trace of --trace: every frame both ways and every note, into `file`. Nothing, with
// robotsim's message said, when the file cannot be written.
std::unique_ptr<run_output> open_trace_output(const std::string& file);
// The picture, drawn into `file` from the whole course once the program has ended.
std::unique_ptr<run_output> make_picture_output(std::string file, std::string program);
