// The page's server: the page with its script and style from inside the binary, the live feed as
// Server-Sent Events, and the orders that the page sends (the buttons held, a console line, the
// end of the console input), on 127.0.0.1 only. It runs on threads of its own; robotsim's loop
// publishes to the feed and takes the orders when orders_fd() is readable, and neither ever waits
// on a browser.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buttons.h"
#include "view_feed.h"

namespace httplib {
struct Response;
}

struct page_order {
    enum class kind { buttons, line, end_input };
    kind what;
    button_set held;   // for buttons: all that are held now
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

  private:
    struct http;
    void take(page_order order, httplib::Response& res);

    view_feed feed_;
    std::unique_ptr<http> http_;
    std::thread listener_;
    int port_ = 0;
    int wake_ = -1;
    std::mutex orders_mutex_;
    std::vector<page_order> orders_;
};
