#include "view/view_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>

#include "run/console.h"
#include "view/view_assets.h"
#include "view/view_checks.h"

namespace {

using namespace std::chrono_literals;
using handled = httplib::Server::HandlerResponse;
using steady = std::chrono::steady_clock;

// The longest body is a console line.
constexpr std::size_t longest_body = program_console::longest_line;
constexpr std::size_t waiting_orders = 64;
constexpr auto write_time = 2s;  // a browser that takes no bytes for this long is given up

void refuse(httplib::Response& res, int status, const char* why) {
    res.status = status;
    res.set_content(why, "text/plain; charset=utf-8");
}

bool one_line(const std::string& text) {
    return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

int milliseconds_until(steady::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Whether `events` come on `sock` within `wait_ms`.
bool ready(int sock, short events, int wait_ms) {
    pollfd p{sock, events, 0};
    int n = 0;
    while ((n = poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    const int got = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&at), &size)
                         : getsockname(sock, reinterpret_cast<sockaddr*>(&at), &size);
    char text[INET_ADDRSTRLEN] = "";
    if (got == 0 && at.sin_family == AF_INET) {
        inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
        port = ntohs(at.sin_port);
    }
    ip = text;
}

// The connections open, so that the cap is kept and a stop ends them all at once.
class connection_list {
  public:
    // False when the server is stopping or the cap is reached: the new one is turned away.
    bool enter(int sock) {
        std::lock_guard lock(mutex_);
        if (stopping_ || open_.size() >= view_server::most_connections) {
            return false;
        }
        open_.push_back(sock);
        return true;
    }

    void leave(int sock) {
        std::lock_guard lock(mutex_);
        std::erase(open_, sock);
    }

    // Every connection still open is ended: its reads and writes fail at once.
    void cut() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int sock : open_) {
            ::shutdown(sock, SHUT_RDWR);
        }
    }

  private:
    std::mutex mutex_;
    std::vector<int> open_;
    bool stopping_ = false;
};

// One connection: its request is read against a deadline for the whole of it, head and body, so
// that a client sending a byte now and then holds its thread no longer than that; its answer is
// written with a time limit for each write.
class connection_stream final : public httplib::Stream {
  public:
    connection_stream(int sock, std::chrono::milliseconds request_time)
        : sock_(sock), deadline_(steady::now() + request_time) {}

    bool is_readable() const override {
        return begin_ < end_ || ready(sock_, POLLIN, milliseconds_until(deadline_));
    }
    bool is_writable() const override {
        return ready(sock_, POLLOUT, static_cast<int>(write_time / 1ms)) && peer_is_there();
    }

    ssize_t read(char* ptr, std::size_t size) override {
        if (begin_ == end_) {
            if (!ready(sock_, POLLIN, milliseconds_until(deadline_))) {
                return -1;
            }
            const ssize_t n = recv(sock_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (n <= 0) {
                return n;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        return send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    // A browser that has gone reads as the end of its stream.
    bool peer_is_there() const {
        char byte;
        const ssize_t n = recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    int sock_;
    steady::time_point deadline_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Set while a connection is run on the accepting thread: it is to be turned away.
thread_local bool turning_away = false;
// The socket of the connection that this thread serves: the library does not hand it to the
// handlers, and a feed watches it to notice at once a browser that closes it.
thread_local int serving_socket = -1;

// A thread for each connection open: a connection is handed to a thread left idle by an earlier
// one, or to a new thread when none is, so that clients that connect and drop again and again
// cost no thread's making each. The threads stay until the server stops; there are never many
// more of them than connections were open at once. A connection that no thread can be made for
// runs on the accepting thread, and is turned away at once.
class connection_threads final : public httplib::TaskQueue {
  public:
    ~connection_threads() override { shutdown(); }

    void enqueue(std::function<void()> serve) override {
        std::unique_lock lock(mutex_);
        if (tasks_.size() >= idle_) {
            try {
                threads_.emplace_back([this] { work(); });
                ++idle_;
            } catch (const std::system_error&) {
                lock.unlock();
                turning_away = true;
                serve();
                turning_away = false;
                return;
            }
        }
        tasks_.push_back(std::move(serve));
        lock.unlock();
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            std::function<void()> serve = std::move(tasks_.front());
            tasks_.pop_front();
            --idle_;
            lock.unlock();
            serve();
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;  // threads waiting for a connection, or on their way to
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// Whether a request for the feed comes from robotsim's own page (or the address typed in): a page
// of another site, another loopback port or a file opened from disk says so in its Sec-Fetch-Site
// or its Origin, and is refused before its feed takes a place.
bool own_page_asks(const httplib::Request& req, const std::string& host) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
        return false;
    }
    return !req.has_header("Origin") || same_origin(req.get_header_value("Origin"), host);
}

}  // namespace

// The library's server, with each connection served for one request, on a thread of its own.
struct view_server::http : httplib::Server {
    explicit http(std::chrono::milliseconds request_time) : request_time(request_time) {}

    const std::chrono::milliseconds request_time;
    connection_list connections;

    // The library listens with a backlog of 5: a burst of clients would leave the page's own
    // connections waiting for seconds in the kernel's retries.
    bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

  private:
    bool process_and_close_socket(socket_t sock) override {
        bool ok = false;
        if (!turning_away && connections.enter(sock)) {
            connection_stream stream(sock, request_time);
            bool closed = false;
            serving_socket = sock;
            ok = process_request(stream, true, closed, nullptr);
            serving_socket = -1;
            connections.leave(sock);
        } else {
            constexpr std::string_view busy =
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n\r\n"
                "too many connections\n";
            [[maybe_unused]] const ssize_t n =
                send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }
};

// One page's feed, as its connection's thread writes it.
struct view_server::open_feed {
    std::shared_ptr<view_feed::stream> stream;
    std::uint64_t page;
    int sock;
    std::string greeting;  // until it is sent
    steady::time_point beat_due;
};

view_server::view_server() : view_server(timing{}) {}

view_server::view_server(timing timing)
    : timing_(timing), http_(std::make_unique<http>(timing.request)) {}

view_server::~view_server() {
    stop();
}

std::string view_server::address() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

bool view_server::start(int port, std::string* error) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        *error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        return false;
    }
    add_routes();
    if (!bind(port, error)) {
        return false;
    }
    // The server's threads take no signal: robotsim waits for its signals in its own loop, and
    // a signal taken by another thread would be lost to it (or end the whole process).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    listener_ = std::thread([this] { http_->listen_after_bind(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // stop() only ends a server that has begun to listen.
    while (!http_->is_running()) {
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void view_server::add_routes() {
    httplib::Server& server = *http_;
    server.new_task_queue = [] { return new connection_threads; };
    server.set_payload_max_length(longest_body);
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"}});
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Both are refused from the head, before the body is read. The library limits a body by
        // its Content-Length alone: one sent in chunks would be read whatever its size, and one
        // compressed would be inflated whatever it inflates to.
        if (req.has_header("Transfer-Encoding")) {
            refuse(res, 411, "a body comes with its Content-Length only\n");
            return handled::Handled;
        }
        if (req.has_header("Content-Encoding")) {
            refuse(res, 415, "a body comes as it is, not compressed\n");
            return handled::Handled;
        }
        const std::string host = req.get_header_value("Host");
        if (!loopback_host(host)) {
            refuse(res, 403, "robotsim's page answers only to 127.0.0.1, localhost or [::1]\n");
            return handled::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD" &&
            !same_origin(req.get_header_value("Origin"), host)) {
            refuse(res, 403, "orders come from robotsim's own page only\n");
            return handled::Handled;
        }
        return handled::Unhandled;
    });
    const auto asset = [&server](const char* path, std::string_view body, const char* type) {
        server.Get(path, [body, type](const httplib::Request&, httplib::Response& res) {
            res.set_content(body.data(), body.size(), type);
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                           "frame-ancestors 'none'");
        });
    };
    asset("/", page_html, "text/html; charset=utf-8");
    asset("/page.js", page_js, "text/javascript; charset=utf-8");
    asset("/page.css", page_css, "text/css; charset=utf-8");
    asset("/icon.svg", page_icon, "image/svg+xml");
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
        serve_feed(req, res);
    });
    server.Post("/buttons", [this](const httplib::Request& req, httplib::Response& res) {
        const auto steps = parse_buttons("0:" + req.body);
        if (!steps || steps->size() != 1) {
            refuse(res, 400, "buttons: decide, left, right joined by '+', or none\n");
            return;
        }
        const std::string number = req.get_param_value("page");
        std::uint64_t page = 0;
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), page);
        if (number.empty() || error != std::errc{} || end != number.data() + number.size()) {
            refuse(res, 400, "buttons: the page's number as ?page=N\n");
            return;
        }
        hold(page, steps->front().held, res);
    });
    server.Post("/line", [this](const httplib::Request& req, httplib::Response& res) {
        if (!one_line(req.body)) {
            refuse(res, 400, "one line, without its newline\n");
            return;
        }
        take({page_order::kind::line, {}, req.body}, res);
    });
    server.Post("/end-input", [this](const httplib::Request&, httplib::Response& res) {
        take({page_order::kind::end_input, {}, {}}, res);
    });
}

void view_server::serve_feed(const httplib::Request& req, httplib::Response& res) {
    if (!own_page_asks(req, req.get_header_value("Host"))) {
        refuse(res, 403, "the feed is for robotsim's own page only\n");
        return;
    }
    std::shared_ptr<view_feed::stream> stream = feed_.open();
    if (!stream) {
        refuse(res, 503, "too many pages open\n");
        return;
    }
    const std::uint64_t page = page_opened();
    // The page learns its number first: its orders name it. A feed that breaks off is tried
    // again by the browser soon, for a reload takes the place of the page's old feed.
    auto feed = std::make_shared<open_feed>(
        open_feed{std::move(stream), page, serving_socket,
                  "retry: 250\n\n" + sse_event("page", "{\"id\":" + std::to_string(page) + "}"),
                  steady::now() + timing_.feed_beat});
    // Without a length and unchunked, the feed ends with its connection: an HTTP/1.0 client
    // reads it as well as any other.
    res.set_content_provider(
        "text/event-stream",
        [this, feed](std::size_t, httplib::DataSink& sink) { return feed_some(*feed, sink); },
        // However the feed ends (the page closed, its browser killed or cut off), what the
        // page held is let go.
        [this, page](bool) { page_closed(page); });
}

// Writes what the feed has next: false once the page has gone or its stream is cut off.
bool view_server::feed_some(open_feed& feed, httplib::DataSink& sink) {
    if (!feed.greeting.empty()) {
        const std::string first = std::exchange(feed.greeting, {});
        return sink.write(first.data(), first.size());
    }
    steady::time_point until = feed.beat_due;
    if (const auto quiet = let_go_if_quiet(feed.page)) {
        until = std::min(until, *quiet);
    }
    // A browser sends nothing on its feed after the request: anything that comes is its end.
    pollfd watched[] = {{feed.sock, POLLIN | POLLRDHUP, 0}, {feed.stream->ready_fd(), POLLIN, 0}};
    if (poll(watched, 2, milliseconds_until(until)) < 0 && errno != EINTR) {
        return false;
    }
    if (watched[0].revents != 0) {
        return false;
    }
    if (watched[1].revents != 0) {
        const auto batch = feed.stream->next(0ms);
        if (!batch) {
            return false;
        }
        for (const view_feed::message& m : *batch) {
            if (!sink.write(m->data(), m->size())) {
                return false;
            }
        }
        feed.beat_due = steady::now() + timing_.feed_beat;
        return true;
    }
    if (steady::now() >= feed.beat_due) {
        constexpr std::string_view beat = ": quiet\n\n";
        feed.beat_due = steady::now() + timing_.feed_beat;
        return sink.write(beat.data(), beat.size());
    }
    return true;
}

bool view_server::bind(int port, std::string* error) {
    httplib::Server& server = *http_;
    // The library's own choice, SO_REUSEPORT, would let a second robotsim share the port, and
    // the browser's requests would go to either.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
        port_ = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0 || !http_->widen_backlog()) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (taken?)";
        port_ = 0;
        return false;
    }
    return true;
}

void view_server::stop() {
    feed_.close();  // every stream ends, so that the server's threads can be joined
    if (listener_.joinable()) {
        http_->stop();
        http_->connections.cut();
        listener_.join();
    }
    if (wake_ >= 0) {
        close(wake_);
        wake_ = -1;
    }
}

void view_server::end_orders() {
    std::lock_guard lock(orders_mutex_);
    ended_ = true;
}

void view_server::take(page_order order, httplib::Response& res) {
    {
        std::lock_guard lock(orders_mutex_);
        if (ended_) {
            refuse(res, 409, "the program has ended\n");
            return;
        }
        if (orders_.size() >= waiting_orders) {
            refuse(res, 503, "too many orders waiting\n");
            return;
        }
        orders_.push_back(std::move(order));
    }
    wake();
    res.status = 204;
}

std::uint64_t view_server::page_opened() {
    std::lock_guard lock(orders_mutex_);
    pages_.emplace(++pages_opened_, page_state{{}, steady::now()});
    return pages_opened_;
}

void view_server::page_closed(std::uint64_t page) {
    std::lock_guard lock(orders_mutex_);
    pages_.erase(page);
    queue_buttons();
}

void view_server::hold(std::uint64_t page, button_set held, httplib::Response& res) {
    std::lock_guard lock(orders_mutex_);
    if (ended_) {
        refuse(res, 409, "the program has ended\n");
        return;
    }
    const auto found = pages_.find(page);
    if (found == pages_.end()) {
        refuse(res, 409, "no feed is open for this page\n");
        return;
    }
    found->second = {held, steady::now()};
    queue_buttons();
    res.status = 204;
}

// A page that holds something and has said nothing for too long has hung (a busy script keeps
// its feed open): it lets go. Otherwise the moment it would, if it still holds something.
std::optional<steady::time_point> view_server::let_go_if_quiet(std::uint64_t page) {
    std::lock_guard lock(orders_mutex_);
    const auto found = pages_.find(page);
    if (found == pages_.end() || found->second.held == button_set{}) {
        return std::nullopt;
    }
    const steady::time_point quiet = found->second.heard + timing_.quiet_page;
    if (steady::now() < quiet) {
        return quiet;
    }
    found->second.held = {};
    queue_buttons();
    return std::nullopt;
}

// With orders_mutex_ held. A button is held while any page holds it. The order that says so
// takes the place of one still waiting, so that the buttons never wait behind a full queue.
void view_server::queue_buttons() {
    button_set all;
    for (const auto& [page, state] : pages_) {
        all.decide = all.decide || state.held.decide;
        all.left = all.left || state.held.left;
        all.right = all.right || state.held.right;
    }
    if (ended_ || all == held_) {
        return;
    }
    held_ = all;
    if (!orders_.empty() && orders_.back().what == page_order::kind::buttons) {
        orders_.back().held = all;
    } else {
        orders_.push_back({page_order::kind::buttons, all, {}});
    }
    wake();
}

void view_server::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

std::vector<page_order> view_server::take_orders() {
    std::uint64_t count = 0;
    while (read(wake_, &count, sizeof count) > 0) {
    }
    std::lock_guard lock(orders_mutex_);
    return std::exchange(orders_, {});
}
