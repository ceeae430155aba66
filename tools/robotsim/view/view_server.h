// The page's server: the page with its script and style from inside the binary, the live feed as
// Server-Sent Events, and the orders that the page sends (the buttons held, a console line, the
// end of the console input), on 127.0.0.1 only. It runs on threads of its own; robotsim's loop
// publishes to the feed and takes the orders when orders_fd() is readable, and neither ever waits
// on a browser.
//
// No client can wear it down: each connection has a thread of its own and carries one request,
// which must come whole within a deadline; connections past a cap are turned away at once. Each
// open feed is a page: the buttons a page holds are held until it lets go or its feed closes,
// and a button is held while any page holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/buttons.h"
#include "view/view_feed.h"

namespace httplib {
struct Response;
}

struct page_order {
    enum class kind { buttons, line, end_input };
    kind what;
    button_set held;   // for buttons: all that the pages hold now
    std::string text;  // for line: the line, without its newline
};

class view_server {
  public:
    view_server();
    view_server(const view_server&) = delete;
    view_server& operator=(const view_server&) = delete;
    ~view_server();

    // Listens on 127.0.0.1:port, or on a free port for 0; false with the reason in `error`.
    bool start(int port, std::string* error);
    void stop();
    int port() const { return port_; }
    std::string address() const;

    view_feed& feed() { return feed_; }
    // Readable while orders are waiting.
    int orders_fd() const { return wake_; }
    std::vector<page_order> take_orders();
    // The program has ended: orders from now on are answered so.
    void end_orders();

    // How long a connection may take to send its whole request.
    static constexpr std::chrono::milliseconds request_time{2000};

  private:
    struct http;
    void take(page_order order, httplib::Response& res);
    std::uint64_t page_opened();
    void page_closed(std::uint64_t page);
    void hold(std::uint64_t page, button_set held, httplib::Response& res);
    void queue_buttons();
    void wake();

    view_feed feed_;
    std::unique_ptr<http> http_;
    std::thread listener_;
    int port_ = 0;
    int wake_ = -1;
    std::mutex orders_mutex_;
    std::vector<page_order> orders_;
    std::map<std::uint64_t, button_set> held_by_page_;  // each open feed's
    button_set held_;                                   // as last ordered
    std::uint64_t pages_ = 0;
    bool ended_ = false;
};
