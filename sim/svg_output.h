// The picture as an output: drawn from the whole course once the program has ended.
#pragma once

#include <string>

#include "output.h"

class svg_output final : public run_output {
  public:
    svg_output(std::string file, std::string program)
        : file_(std::move(file)), program_(std::move(program)) {}

    void ended(double t, int wait_status, const controller_part& controller) override;

  private:
    std::string file_;
    std::string program_;
};
