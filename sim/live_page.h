// robotsim in the browser: the page's server, fed from the run as it goes. As an output it shows
// the picture (the same SVG as the one written on exit, redrawn at most ten times a second), the
// program's console, the buttons held, the battery readings, the latest frames each way with
// their meaning and at the end the program's exit status; as a panel it hands robotsim's loop
// the page's orders (buttons held for as long as they are held on the page, console lines).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buttons.h"
#include "view_server.h"

class live_page {
  public:
    explicit live_page(std::string program);

    // Starts serving; false with the reason in `error`.
    bool start(int port, std::string* error);
    std::string address() const { return server_.address(); }

    void frame(double t, std::string_view who, std::span<const std::uint8_t> bytes,
               std::string_view meaning);
    void note(double t, std::string_view text);
    // A line the program printed, or one typed for it (from the page or robotsim's terminal).
    void program_line(std::string_view line);
    void typed_line(std::string_view line);
    void input_open(bool open);
    void buttons(button_set held);
    void battery(double t, double first, double second);
    // wait_status as waitpid gives it.
    void ended(double t, int wait_status);

    // A new picture is due a tenth of a second after the last one once a frame has come or a
    // note been made since, and every tenth of a second while the robot moves.
    bool picture_due(double t, bool moving) const;
    std::optional<double> next_picture(bool moving) const;
    void picture(double t, std::string svg);

    int orders_fd() const { return server_.orders_fd(); }
    std::vector<page_order> take_orders() { return server_.take_orders(); }

    // Readers' topics and how many of each a page opened late is shown.
    static constexpr std::size_t kept_lines = 500;
    static constexpr std::size_t kept_frames = 16;
    static constexpr double picture_gap = 0.1;  // s

  private:
    void publish(std::string_view topic, const std::string& json, std::size_t retain);

    std::string program_;
    view_server server_;
    std::string last_svg_;
    double last_picture_ = -1e9;
    bool changed_ = true;
};
