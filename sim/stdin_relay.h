// A terminal on robotsim's standard input, passed on to the program line by line: the program
// runs out of the terminal's foreground group and cannot read the terminal itself.
#pragma once

#include "console.h"
#include "loop.h"

class stdin_relay final : public loop_part {
  public:
    explicit stdin_relay(program_console& console) : console_(console) {}

    void watch(std::vector<int>* fds) const override;
    void on_ready(int fd) override;

  private:
    program_console& console_;
    bool open_ = true;
};
