// The live page of --view: robotsim in the browser, served by view_server, as a part of the run.
// As an output it shows the picture (the same SVG as the one written on exit, redrawn at most ten
// times a second), the program's console, the buttons held, the battery readings, the latest
// frames each way with their meaning and at the end the program's exit status; as a panel it
// takes the page's orders (buttons held for as long as they are held on the page, console lines,
// the end of the console input). robotsim stays once the program has ended, so that the page can
// still be read, until robotsim is ended.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/battery.h"
#include "model/buttons.h"
#include "run/output.h"
#include "run/panel.h"
#include "view/view_server.h"

class live_page final : public run_output {
  public:
    live_page(std::string program, const panel_port& port)
        : program_(std::move(program)), port_(port) {}

    // Serves the page on `port` (0: a free one) and says its address; false, with the reason
    // said, when it cannot.
    bool start(int port);

    void watch(std::vector<int>* fds) const override { fds->push_back(server_.orders_fd()); }
    void on_ready(int fd) override;
    std::optional<double> deadline() const override;

    void wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
              std::string_view meaning) override;
    void note(double t, std::string_view text) override;
    void unplugged(double t) override;
    void console_line(double t, std::string_view line) override;
    void buttons(double t, button_set held) override;
    void update(double t, const run_snapshot& run) override;
    void ended(double t, int wait_status, const run_snapshot& run) override;
    bool stays() const override { return true; }

    // How many of each topic a page opened late is shown.
    static constexpr std::size_t kept_lines = 500;
    static constexpr std::size_t kept_frames = 16;
    // A new picture is due this long after the last one once a frame has come or a note been
    // made since, and every so often while the robot moves.
    static constexpr double picture_gap = 0.1;  // s

  private:
    void publish(std::string_view topic, const std::string& json, std::size_t retain);
    void publish_input_open(bool open);
    void show_picture(double t, const run_snapshot& run);

    std::string program_;
    panel_port port_;
    view_server server_;
    std::string last_svg_;
    double last_picture_ = -1e9;
    bool changed_ = true;  // a frame or a note since the last picture
    bool moving_ = false;
    bool input_open_ = true;
    std::optional<battery_level> battery_;
};
