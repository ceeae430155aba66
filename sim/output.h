// An output of a run: something that is told what happens as it happens (the trace, the picture,
// a live view). Every event has a default that ignores it, so an output takes only what it
// shows. An output is a loop part too, for one that serves descriptors of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "controller_part.h"
#include "loop.h"

class run_output : public loop_part {
  public:
    // Bytes on the wire, `who` from_program or from_controller (trace.h), with their meaning.
    virtual void wire(double /*t*/, std::string_view /*who*/,
                      std::span<const std::uint8_t> /*bytes*/, std::string_view /*meaning*/) {}
    // What robotsim or the controller tells of itself.
    virtual void note(double /*t*/, std::string_view /*text*/) {}
    // A line the program wrote on its standard output, without its line end.
    virtual void console_line(double /*t*/, std::string_view /*line*/) {}
    // After every wake of the loop: the pose, the path and the battery may have changed.
    virtual void update(double /*t*/, const controller_part& /*controller*/) {}
    // The program has ended with `wait_status` (as waitpid gives it); the course is complete.
    virtual void ended(double /*t*/, int /*wait_status*/, const controller_part& /*controller*/) {}
};

// Every output of the run, told each event in the order they were added.
class output_list final : public run_output {
  public:
    run_output& add(std::unique_ptr<run_output> output);
    const std::vector<std::unique_ptr<run_output>>& members() const { return outputs_; }

    void wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
              std::string_view meaning) override;
    void note(double t, std::string_view text) override;
    void console_line(double t, std::string_view line) override;
    void update(double t, const controller_part& controller) override;
    void ended(double t, int wait_status, const controller_part& controller) override;

  private:
    std::vector<std::unique_ptr<run_output>> outputs_;
};
