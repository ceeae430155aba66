// The terminal of --keys: each key reaches robotsim as it is typed and is not echoed (robotsim
// echoes what it passes on); Ctrl-C still interrupts. Restored when this ends.
#pragma once

#include <termios.h>

class key_terminal {
  public:
    explicit key_terminal(int fd);
    key_terminal(const key_terminal&) = delete;
    key_terminal& operator=(const key_terminal&) = delete;
    ~key_terminal();

    bool ok() const { return ok_; }

  private:
    int fd_;
    termios saved_{};
    bool ok_ = false;
};
