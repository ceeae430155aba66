// The live page of --view as a part of the run: an output that shows the run in the browser as
// it goes, and a panel whose buttons and console line are the page's. robotsim stays once the
// program has ended, so that the page can still be read, until robotsim is ended.
#pragma once

#include <optional>
#include <string>

#include "live_page.h"
#include "output.h"
#include "panel.h"

class page_part final : public run_output {
  public:
    page_part(std::string program, const panel_port& port);

    // Serves the page on `port` (0: a free one) and says its address; false, with the reason
    // said, when it cannot.
    bool start(int port);

    void watch(std::vector<int>* fds) const override;
    void on_ready(int fd) override;
    std::optional<double> deadline() const override { return page_.next_picture(moving_); }

    void wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
              std::string_view meaning) override {
        page_.frame(t, who, bytes, meaning);
    }
    void note(double t, std::string_view text) override { page_.note(t, text); }
    void console_line(double /*t*/, std::string_view line) override { page_.program_line(line); }
    void buttons(double /*t*/, button_set held) override { page_.buttons(held); }
    void update(double t, const controller_part& controller) override;
    void ended(double t, int wait_status, const controller_part& controller) override;
    bool stays() const override { return true; }

  private:
    void show_picture(double t, const controller_part& controller);

    std::string program_;
    panel_port port_;
    live_page page_;
    bool moving_ = false;
    bool input_open_ = true;
    std::optional<battery_level> battery_;
};
