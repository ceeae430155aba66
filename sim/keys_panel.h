// The panel of --keys: keys typed on the terminal of robotsim's standard input hold the buttons
// and answer the program's prompts (keys.h).
#pragma once

#include <memory>

#include "keys.h"
#include "panel.h"
#include "terminal.h"

class keys_panel final : public loop_part {
  public:
    explicit keys_panel(const panel_port& port) : port_(port) {}

    // Takes the terminal; false when standard input is none.
    bool open();

    void watch(std::vector<int>* fds) const override;
    void on_ready(int fd) override;
    // The shell gets its terminal back as it was while robotsim is stopped.
    void on_stop() override;
    void on_continue() override;

  private:
    panel_port port_;
    key_panel keys_;
    std::unique_ptr<key_terminal> terminal_;
    bool open_ = false;
    bool raw_when_stopped_ = false;
};
