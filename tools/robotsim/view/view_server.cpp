#include "view_server.h"

#include <httplib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>

#include "view_assets.h"
#include "view_checks.h"

namespace {

using namespace std::chrono_literals;
using handled = httplib::Server::HandlerResponse;

constexpr std::size_t worker_threads = 8;  // four streams at most, the rest for the orders
constexpr std::size_t longest_body = 4096;
constexpr std::size_t waiting_orders = 64;
constexpr auto quiet_beat = 1s;  // how soon a vanished browser is noticed on a quiet feed

void refuse(httplib::Response& res, int status, const char* why) {
    res.status = status;
    res.set_content(why, "text/plain; charset=utf-8");
}

bool one_line(const std::string& text) {
    return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

}  // namespace

struct view_server::http {
    httplib::Server server;
};

view_server::view_server() : http_(std::make_unique<http>()) {}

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
    httplib::Server& server = http_->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    // The library's own choice, SO_REUSEPORT, would let a second robotsim share the port, and
    // the browser's requests would go to either.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(longest_body);
    server.set_write_timeout(2s);
    server.set_read_timeout(5s);
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"}});
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (!loopback_host(host, port_)) {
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
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<view_feed::stream> stream = feed_.open();
        if (!stream) {
            refuse(res, 503, "too many pages open\n");
            return;
        }
        auto greeting = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream", [stream, greeting](std::size_t, httplib::DataSink& sink) {
                if (*greeting) {
                    *greeting = false;
                    constexpr std::string_view retry = "retry: 1000\n\n";
                    return sink.write(retry.data(), retry.size());
                }
                const auto batch = stream->next(quiet_beat);
                if (!batch) {
                    sink.done();
                    return true;
                }
                if (batch->empty()) {
                    constexpr std::string_view beat = ": quiet\n\n";
                    return sink.write(beat.data(), beat.size());
                }
                for (const view_feed::message& m : *batch) {
                    if (!sink.write(m->data(), m->size())) {
                        return false;
                    }
                }
                return true;
            });
    });
    server.Post("/buttons", [this](const httplib::Request& req, httplib::Response& res) {
        const auto steps = parse_buttons("0:" + req.body);
        if (!steps || steps->size() != 1) {
            refuse(res, 400, "buttons: decide, left, right joined by '+', or none\n");
            return;
        }
        take({page_order::kind::buttons, steps->front().held, {}}, res);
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

    if (port == 0) {
        port_ = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (taken?)";
        port_ = 0;
        return false;
    }
    // The server's threads take no signal: robotsim waits for its signals in its own loop, and
    // a signal taken by another thread would be lost to it (or end the whole process).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    listener_ = std::thread([&server] { server.listen_after_bind(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // stop() only ends a server that has begun to listen.
    while (!server.is_running()) {
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void view_server::stop() {
    feed_.close();  // every stream ends, so that the server's threads can be joined
    if (listener_.joinable()) {
        http_->server.stop();
        listener_.join();
    }
    if (wake_ >= 0) {
        close(wake_);
        wake_ = -1;
    }
}

void view_server::take(page_order order, httplib::Response& res) {
    {
        std::lock_guard lock(orders_mutex_);
        if (orders_.size() >= waiting_orders) {
            refuse(res, 503, "too many orders waiting\n");
            return;
        }
        orders_.push_back(std::move(order));
    }
    const std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) != sizeof one) {
        refuse(res, 503, "robotsim is not listening\n");
        return;
    }
    res.status = 204;
}

std::vector<page_order> view_server::take_orders() {
    std::uint64_t count = 0;
    while (read(wake_, &count, sizeof count) > 0) {
    }
    std::lock_guard lock(orders_mutex_);
    return std::exchange(orders_, {});
}
