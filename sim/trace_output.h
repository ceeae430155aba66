// The trace as an output: every frame both ways and every note, into the file of --trace.
#pragma once

#include <memory>
#include <string>

#include "output.h"
#include "trace.h"

class trace_output final : public run_output {
  public:
    // Nothing, with robotsim's message said, when the file cannot be written.
    static std::unique_ptr<trace_output> open(const std::string& file);

    void wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
              std::string_view meaning) override {
        log_.bytes(t, who, bytes, meaning);
    }
    void note(double t, std::string_view text) override { log_.note(t, text); }

  private:
    explicit trace_output(std::FILE* out) : log_(out) {}

    trace_log log_;
};
