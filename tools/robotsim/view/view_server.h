// The page's server: the page with its script and style from inside the binary, the live feed as
// Server-Sent Events, and the orders that the page sends (the buttons held, a console line, the
// end of the console input), on 127.0.0.1 only. It runs on threads of its own; robotsim's loop
// publishes to the feed and takes the orders when orders_fd() is readable, and neither ever waits
// on a browser.
//
// No client can wear it down: each connection has a thread of its own and carries one request,
// which must come whole within a deadline of its own; the cap on connections open at once lies
// far above what browsers open, and a connection past it is answered at once and closed. Each
// open feed is a page: the buttons a page holds are held until it lets go, its feed closes or it
// goes quiet (a page says what it holds again and again while it holds anything), and a button
// is held while any page holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/buttons.h"
#include "view/view_feed.h"

namespace httplib {
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

struct page_order {
    enum class kind { buttons, line, end_input };
    kind what;
    button_set held;   // for buttons: all that the pages hold now
    std::string text;  // for line: the line, without its newline
};

class view_server {
  public:
    struct timing {
        // How long a connection may take to send its whole request.
        std::chrono::milliseconds request{2000};
        // How long a page that holds a button may say nothing before it is taken to have hung,
        // and let go.
        std::chrono::milliseconds quiet_page{1000};
        // How often a quiet feed is sent a comment, so that whatever lies between (a tunnel)
        // keeps it open and a browser gone without a word is noticed at the next write.
        std::chrono::milliseconds feed_beat{1000};
    };

    // Connections open at once, feeds and requests together.
    static constexpr std::size_t most_connections = 1024;

    view_server();
    explicit view_server(timing timing);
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

  private:
    struct http;
    struct open_feed;
    void add_routes();
    void serve_feed(const httplib::Request& req, httplib::Response& res);
    bool feed_some(open_feed& feed, httplib::DataSink& sink);
    bool bind(int port, std::string* error);

    void take(page_order order, httplib::Response& res);
    std::uint64_t page_opened();
    void page_closed(std::uint64_t page);
    void hold(std::uint64_t page, button_set held, httplib::Response& res);
    std::optional<std::chrono::steady_clock::time_point> let_go_if_quiet(std::uint64_t page);
    void queue_buttons();
    void wake();

    struct page_state {
        button_set held;
        std::chrono::steady_clock::time_point heard;  // its last order
    };

    const timing timing_;
    view_feed feed_;
    std::unique_ptr<http> http_;
    std::thread listener_;
    int port_ = 0;
    int wake_ = -1;
    std::mutex orders_mutex_;
    std::vector<page_order> orders_;
    std::map<std::uint64_t, page_state> pages_;  // each open feed's
    button_set held_;                            // as last ordered
    std::uint64_t pages_opened_ = 0;
    bool ended_ = false;
};
