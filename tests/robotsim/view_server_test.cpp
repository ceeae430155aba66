// The page's server on a real socket: who it answers (a loopback Host only, so that no other
// site's name can be made to lead to it), whose orders it takes (the page's own origin only), what
// it serves, that a browser which goes away or stops reading leaves nothing behind, that what a
// page holds goes with its feed, and that no client, slow or many, keeps the page's orders out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <thread>

#include "tests/robotsim/http_client.h"
#include "view/view_checks.h"
#include "view/view_server.h"

namespace {

using namespace std::chrono_literals;

struct host_case {
    std::string host;
    bool allowed;
};

TEST(view_checks, only_loopback_names_on_any_port_are_its_host) {
    const host_case cases[] = {
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"LocalHost:8080", true},
        {"[::1]:8080", true},
        {"127.0.0.1:9000", true},  // through a tunnel, ssh -L 9000:127.0.0.1:PORT
        {"127.0.0.1", true},
        {"localhost", true},
        {"[::1]", true},
        {"127.0.0.1:65535", true},
        {"127.0.0.1:80800", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:80x", false},
        {"127.0.0.1:-80", false},
        {"evil.example:8080", false},
        {"localhost.evil.example:8080", false},
        {"127.0.0.1.evil.example:8080", false},
        {"localhost.:8080", false},
        {"127.0.0.2:8080", false},
        {"0.0.0.0:8080", false},
        {"::1", false},
        {"", false},
        {":8080", false},
    };
    for (const host_case& c : cases) {
        EXPECT_EQ(loopback_host(c.host), c.allowed) << c.host;
    }
}

TEST(view_checks, an_order_must_come_from_the_origin_of_the_host_it_is_sent_to) {
    EXPECT_TRUE(same_origin("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(same_origin("http://localhost:8080", "LOCALHOST:8080"));
    EXPECT_FALSE(same_origin("", "127.0.0.1:8080"));
    EXPECT_FALSE(same_origin("null", "127.0.0.1:8080"));
    EXPECT_FALSE(same_origin("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(same_origin("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:8081", "127.0.0.1:8080"));
    EXPECT_FALSE(same_origin("http://localhost:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:8080/", "127.0.0.1:8080"));
}

class view_server_test : public testing::Test {
  protected:
    // Pages never taken to have hung, and feeds never beaten: whatever a test shows comes from
    // what it does, not from a timer running out on a busy machine.
    view_server_test() : view_server_test({2000ms, 600s, 600s}) {}
    explicit view_server_test(view_server::timing timing)
        : owned_(std::make_unique<view_server>(timing)), server(*owned_) {}

    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as robotsim does: a browser that left is no error
        std::string error;
        ASSERT_TRUE(server.start(0, &error)) << error;
        port = server.port();
        ASSERT_GT(port, 0);
        host = "127.0.0.1:" + std::to_string(port);
    }

    http_reply get(const std::string& path, const std::string& host_header) {
        return http_request(port, "GET", path, "Host: " + host_header + "\r\n");
    }

    http_reply post(const std::string& path, const std::string& body, const std::string& origin) {
        std::string headers = "Host: " + host + "\r\n";
        if (!origin.empty()) {
            headers += "Origin: " + origin + "\r\n";
        }
        return http_request(port, "POST", path, headers, body);
    }

    // A page's feed on a socket of its own, and the number the server gave the page.
    struct open_feed {
        int fd = -1;
        std::string page;
    };
    open_feed feed() {
        open_feed f{connect_loopback(port), ""};
        if (f.fd < 0 || !send_text(f.fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
            return f;
        }
        // The feed's quiet beats keep a socket's time-out from ever coming: a limit of its own.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        const std::string got = receive_until(f.fd, [give_up](const std::string& text) {
            return text.find("}\n\n", text.find("event: page\ndata: {\"id\":")) != text.npos ||
                   std::chrono::steady_clock::now() > give_up;
        });
        const std::size_t at = got.find("{\"id\":");
        if (at != std::string::npos) {
            f.page = got.substr(at + 6, got.find('}', at) - at - 6);
        }
        return f;
    }

    http_reply press(const open_feed& f, const std::string& held) {
        return post("/buttons?page=" + f.page, held, "http://" + host);
    }

    // The buttons of every order waiting, in order.
    std::vector<std::string> button_orders() {
        std::vector<std::string> held;
        for (const page_order& order : server.take_orders()) {
            if (order.what == page_order::kind::buttons) {
                held.push_back(button_names(order.held));
            }
        }
        return held;
    }

    bool orders_waiting() {
        pollfd p{server.orders_fd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    // Polls for a condition that a server thread brings about; false when it never does.
    template <typename Condition>
    static bool eventually(Condition condition) {
        for (int i = 0; i < 1000 && !condition(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

    std::unique_ptr<view_server> owned_;
    view_server& server;
    int port = 0;
    std::string host;
};

TEST_F(view_server_test, serves_the_page_and_its_files_from_inside_itself) {
    const http_reply page = get("/", host);
    ASSERT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(page.body.find("<script src=\"page.js\""), std::string::npos);
    const http_reply script = get("/page.js", host);
    ASSERT_EQ(script.status, 200);
    EXPECT_NE(script.head.find("Content-Type: text/javascript"), std::string::npos);
    EXPECT_NE(script.body.find("new EventSource(\"events\")"), std::string::npos);
    const http_reply style = get("/page.css", host);
    ASSERT_EQ(style.status, 200);
    EXPECT_NE(style.head.find("Content-Type: text/css"), std::string::npos);
}

TEST_F(view_server_test, answers_only_to_a_loopback_host) {
    const std::string p = std::to_string(port);
    // Any port: the page may come through a tunnel to another.
    for (const std::string& good : {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p,
                                    std::string("127.0.0.1:9000"), std::string("localhost")}) {
        EXPECT_EQ(get("/", good).status, 200) << good;
    }
    for (const std::string& bad :
         std::vector<std::string>{"evil.example:" + p, "rebound.example.com", "127.0.0.2:" + p}) {
        const http_reply reply = get("/", bad);
        EXPECT_EQ(reply.status, 403) << bad;
        EXPECT_EQ(reply.body.find("<script"), std::string::npos) << bad;
    }
    const http_reply no_host = http_request(port, "GET", "/", "");
    EXPECT_EQ(no_host.status, 403);
    EXPECT_EQ(get("/events", "evil.example:" + p).status, 403);
}

TEST_F(view_server_test, knows_nothing_past_its_own_paths) {
    for (const char* path : {"/index.html", "/../etc/passwd", "/page.js/x",
                             "/tools/robotsim/view/page/page.js", "/favicon.ico"}) {
        EXPECT_EQ(get(path, host).status, 404) << path;
    }
    EXPECT_EQ(post("/", "x", "http://" + host).status, 404);
    EXPECT_EQ(get("/buttons", host).status, 404);
    EXPECT_FALSE(orders_waiting());
}

TEST_F(view_server_test, takes_orders_from_its_own_page) {
    const std::string self = "http://" + host;
    const open_feed page = feed();
    ASSERT_FALSE(page.page.empty());
    EXPECT_EQ(press(page, "decide+right").status, 204);
    EXPECT_EQ(post("/line", "30", self).status, 204);
    EXPECT_EQ(post("/line", "", self).status, 204);
    EXPECT_EQ(press(page, "none").status, 204);
    EXPECT_EQ(post("/end-input", "", self).status, 204);
    ASSERT_TRUE(orders_waiting());
    const std::vector<page_order> orders = server.take_orders();
    EXPECT_FALSE(orders_waiting());
    ASSERT_EQ(orders.size(), 5u);
    EXPECT_EQ(orders[0].what, page_order::kind::buttons);
    EXPECT_EQ(orders[0].held, (button_set{true, false, true}));
    EXPECT_EQ(orders[1].what, page_order::kind::line);
    EXPECT_EQ(orders[1].text, "30");
    EXPECT_EQ(orders[2].text, "");
    EXPECT_EQ(orders[3].held, button_set{});
    EXPECT_EQ(orders[4].what, page_order::kind::end_input);
    close(page.fd);
}

TEST_F(view_server_test, refuses_orders_from_any_other_origin_or_none) {
    const std::string p = std::to_string(port);
    const open_feed page = feed();
    for (const std::string& origin :
         {std::string(), std::string("null"), std::string("http://evil.example"),
          "http://evil.example:" + p, "http://localhost:" + p, "https://127.0.0.1:" + p}) {
        EXPECT_EQ(post("/buttons?page=" + page.page, "decide", origin).status, 403) << origin;
        EXPECT_EQ(post("/line", "0", origin).status, 403) << origin;
        EXPECT_EQ(post("/end-input", "", origin).status, 403) << origin;
    }
    EXPECT_FALSE(orders_waiting());
    close(page.fd);
}

TEST_F(view_server_test, refuses_orders_it_cannot_read) {
    const std::string self = "http://" + host;
    const open_feed page = feed();
    for (const char* bad : {"jump", "decide+", "decide right", "", "1.0:decide"}) {
        EXPECT_EQ(press(page, bad).status, 400) << bad;
    }
    // Buttons held by no page, or by one whose feed is not open.
    EXPECT_EQ(post("/buttons", "decide", self).status, 400);
    EXPECT_EQ(post("/buttons?page=x1", "decide", self).status, 400);
    EXPECT_EQ(post("/buttons?page=" + page.page + "0", "decide", self).status, 409);
    for (const std::string& bad :
         std::vector<std::string>{"3\n0", "30\n", "3\r", std::string("3\0", 2)}) {
        EXPECT_EQ(post("/line", bad, self).status, 400);
    }
    EXPECT_EQ(post("/line", std::string(5000, '1'), self).status, 413);
    EXPECT_FALSE(orders_waiting());
    close(page.fd);
}

// The library reads a body in chunks whatever its size: such a request is refused from its head,
// while the client is still to send its body.
TEST_F(view_server_test, refuses_any_request_with_a_transfer_encoding_before_its_body) {
    const std::string self = "Origin: http://" + host + "\r\n";
    for (const std::string& head :
         {"POST /line HTTP/1.1\r\n" + self + "Transfer-Encoding: chunked\r\n",
          "POST /buttons?page=1 HTTP/1.1\r\n" + self +
              "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
          "POST /nowhere HTTP/1.1\r\n" + self + "Transfer-Encoding: gzip, chunked\r\n",
          std::string("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n")}) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, head + "Host: " + host + "\r\n\r\n"));
        const std::string got = receive_until(
            fd, [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 411") << head << got;
        close(fd);
    }
    EXPECT_FALSE(orders_waiting());
    EXPECT_EQ(get("/", host).status, 200);
}

// A compressed body would be inflated by the library whatever it inflates to: any encoding is
// refused from the head, while the client is still to send its body.
TEST_F(view_server_test, refuses_any_content_encoding_before_the_body) {
    for (const char* encoding : {"gzip", "br", "deflate", "identity", "gzip, br"}) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, "POST /line HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                      host + "\r\nContent-Encoding: " + encoding +
                                      "\r\nContent-Length: 4000\r\n\r\n"));
        const std::string got = receive_until(
            fd, [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 415") << encoding << ": " << got;
        close(fd);
    }
    EXPECT_FALSE(orders_waiting());
}

// A page of another site, of another port of this machine, or a file opened from disk, that
// opens feeds in a loop: each is refused before it takes one of the places, which stay free for
// robotsim's own page.
TEST_F(view_server_test, a_feed_asked_for_by_another_site_is_refused_before_it_takes_a_place) {
    const std::string other = "http://127.0.0.1:" + std::to_string(port + 1);
    for (int round = 0; round < 3; ++round) {
        for (const std::string& header : std::vector<std::string>{
                 "Sec-Fetch-Site: cross-site\r\nOrigin: null",
                 "Sec-Fetch-Site: same-site\r\nOrigin: " + other, "Origin: " + other,
                 "Origin: null", "Sec-Fetch-Site: cross-site"}) {
            // Read to the end of the head only: a feed served by mistake never ends.
            const int fd = connect_loopback(port);
            ASSERT_TRUE(send_text(
                fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n" + header + "\r\n\r\n"));
            const std::string got = receive_until(
                fd, [](const std::string& text) { return text.find("\r\n\r\n") != text.npos; });
            close(fd);
            EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << header << ": " << got;
        }
    }
    EXPECT_EQ(server.feed().open_streams(), 0u);
    // The page's own, from the page or from the address typed in.
    std::vector<int> own;
    for (const char* site : {"same-origin", "none", "same-origin", "same-origin"}) {
        own.push_back(connect_loopback(port));
        ASSERT_TRUE(send_text(own.back(), "GET /events HTTP/1.1\r\nHost: " + host +
                                              "\r\nSec-Fetch-Site: " + site + "\r\n\r\n"));
        const std::string got = receive_until(
            own.back(), [](const std::string& text) { return text.find("retry:") != text.npos; });
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << site << ": " << got;
    }
    for (const int fd : own) {
        close(fd);
    }
}

// An HTTP/1.0 client knows no chunks: the feed comes as it is, to the end of the connection.
TEST_F(view_server_test, the_feed_is_not_chunked_so_that_an_http_1_0_client_reads_it) {
    server.feed().publish("hello", sse_event("hello", "{\"program\":\"x\"}"), 1);
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(
            fd, std::string("GET /events ") + version + "\r\nHost: " + host + "\r\n\r\n"));
        const std::string got = receive_until(fd, [](const std::string& text) {
            return text.find("{\"program\":\"x\"}\n\n") != std::string::npos;
        });
        const std::size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << version << ": " << got;
        EXPECT_EQ(got.substr(0, end).find("Transfer-Encoding"), std::string::npos) << got;
        EXPECT_TRUE(got.substr(end + 4).starts_with("retry: ")) << version << ": " << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        close(fd);
    }
}

TEST_F(view_server_test, a_button_is_held_while_any_page_holds_it_until_its_feed_closes) {
    const open_feed first = feed();
    const open_feed second = feed();
    ASSERT_FALSE(first.page.empty());
    ASSERT_FALSE(second.page.empty());
    ASSERT_NE(first.page, second.page);
    ASSERT_EQ(press(first, "decide").status, 204);
    EXPECT_THAT(button_orders(), testing::ElementsAre("decide"));
    ASSERT_EQ(press(second, "decide+left").status, 204);
    EXPECT_THAT(button_orders(), testing::ElementsAre("decide+left"));
    // The second lets go of decide: the first still holds it.
    ASSERT_EQ(press(second, "left").status, 204);
    EXPECT_FALSE(orders_waiting());
    ASSERT_EQ(press(second, "none").status, 204);
    EXPECT_THAT(button_orders(), testing::ElementsAre("decide"));
    // The first page dies without a word: once its feed is gone, nothing is held.
    ASSERT_EQ(press(second, "right").status, 204);
    EXPECT_THAT(button_orders(), testing::ElementsAre("decide+right"));
    close(first.fd);
    ASSERT_TRUE(eventually([&] { return orders_waiting(); }));
    EXPECT_THAT(button_orders(), testing::ElementsAre("right"));
    EXPECT_EQ(press(first, "decide").status, 409);
    close(second.fd);
    ASSERT_TRUE(eventually([&] { return orders_waiting(); }));
    EXPECT_THAT(button_orders(), testing::ElementsAre("none"));
}

TEST_F(view_server_test, streams_the_feed_as_server_sent_events) {
    server.feed().publish("hello", sse_event("hello", "{\"program\":\"x\"}"), 1);
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    const auto has = [](const char* text) {
        return [text](const std::string& got) { return got.find(text) != std::string::npos; };
    };
    const std::string first = receive_until(fd, has("{\"program\":\"x\"}"));
    EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos) << first;
    EXPECT_NE(first.find("event: hello\ndata: {\"program\":\"x\"}\n\n"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return server.feed().open_streams() == 1; }));
    server.feed().publish("console", sse_event("console", "{\"text\":\"End\"}"), 0);
    const std::string next = receive_until(fd, has("End"));
    EXPECT_NE(next.find("event: console\ndata: {\"text\":\"End\"}\n\n"), std::string::npos);
    close(fd);
}

TEST_F(view_server_test, a_browser_that_goes_away_leaves_no_stream_behind) {
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        receive_until(fd, [](const std::string& got) { return got.find("retry:") != got.npos; });
        close(fd);
    }
    EXPECT_TRUE(eventually([&] { return server.feed().open_streams() == 0; }))
        << server.feed().open_streams() << " streams still open";
    EXPECT_EQ(get("/", host).status, 200);
}

TEST_F(view_server_test, a_browser_that_stops_reading_is_cut_off_and_the_page_still_answers) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_text(fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server.feed().open_streams() == 1; }));
    // Far more than the socket buffers and the stream's queue hold, never read.
    const std::string big = sse_event("picture", std::string(64 * 1024, 'x'));
    for (int i = 0; i < 400; ++i) {
        server.feed().publish("picture", big, 1);
    }
    EXPECT_TRUE(eventually([&] { return server.feed().open_streams() == 0; }));
    EXPECT_EQ(get("/", host).status, 200);
    close(fd);
}

// A request sent as a browser sends it, a moment after its connection is made (a page's
// preconnect), and how long its answer took from then.
struct timed_reply {
    http_reply reply;
    std::chrono::duration<double> took;
};
timed_reply request_after_connect(int port, const std::string& request) {
    const auto begun = std::chrono::steady_clock::now();
    timed_reply timed;
    const int fd = connect_loopback(port);
    if (fd >= 0) {
        std::this_thread::sleep_for(20ms);
        if (send_text(fd, request)) {
            timed.reply = read_reply(fd);
        }
        close(fd);
    }
    timed.took = std::chrono::steady_clock::now() - begun;
    return timed;
}

// 200 clients that never finish a request (heads a byte at a time, bodies a byte at a time,
// connections made and dropped) while the page is opened 20 times, its feed opened and a button
// pressed each time: each is answered at once, as without them.
TEST_F(view_server_test, two_hundred_slow_clients_leave_the_page_served_at_once) {
    const std::string head = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
    const std::string body_head = "POST /line HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                  host + "\r\nContent-Length: 4000\r\n\r\n";
    slow_clients slow(port, {{head, 67, false}, {body_head, 67, false}, {head, 66, true}}, 50ms);
    ASSERT_TRUE(eventually([&] { return slow.connected() >= 200; })) << slow.connected();
    const std::string page_request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::chrono::duration<double> slowest{0};
    for (int i = 0; i < 20; ++i) {
        const timed_reply page = request_after_connect(port, page_request);
        EXPECT_EQ(page.reply.status, 200) << "reload " << i;
        slowest = std::max(slowest, page.took);
        const open_feed f = feed();
        ASSERT_FALSE(f.page.empty()) << "reload " << i;
        EXPECT_EQ(press(f, "decide").status, 204) << "reload " << i;
        close(f.fd);
    }
    std::cout << "slowest page of 20 under 200 slow clients: " << slowest.count() << " s\n";
    // It takes milliseconds; a request that waited its turn behind the slow ones would take
    // their whole deadline.
    EXPECT_LT(slowest, view_server::timing{}.request);
}

// The slow clients end by their deadline, not by the page's coming: each is ended once its
// whole request has taken that long.
TEST_F(view_server_test, a_client_that_trickles_its_head_is_ended_by_its_deadline) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const auto begun = std::chrono::steady_clock::now();
    std::optional<trickling_clients> trickle;
    trickle.emplace(std::vector<int>{fd}, "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ", 50ms);
    // Whatever the library says (a 408, a 400), and then the end of the stream.
    const std::string got = receive_until(fd, [](const std::string&) { return false; });
    const auto took = std::chrono::steady_clock::now() - begun;
    trickle.reset();
    close(fd);
    EXPECT_FALSE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_GE(took, view_server::timing{}.request - 100ms);
}

// Far more feeds asked for than are served: the ones past the limit are answered at once and
// their connections closed, and the orders get through meanwhile.
TEST_F(view_server_test, orders_get_through_while_many_clients_ask_for_the_feed) {
    std::vector<int> clients;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(connect_loopback(port));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(
            send_text(clients.back(), "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    }
    EXPECT_EQ(post("/line", "1", "http://" + host).status, 204);
    // Each is served (four feeds at most, all kept open until the end, for a closed one frees
    // its place at once) or refused at once.
    int served = 0;
    int refused = 0;
    for (const int fd : clients) {
        const std::string got = receive_until(fd, [](const std::string& text) {
            return text.starts_with("HTTP/1.1 200") || text.find("\r\n\r\n") != text.npos;
        });
        if (got.starts_with("HTTP/1.1 200")) {
            ++served;
        } else if (got.starts_with("HTTP/1.1 503")) {
            ++refused;
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        } else {
            ADD_FAILURE() << "neither served nor refused: " << got;
        }
    }
    for (const int fd : clients) {
        close(fd);
    }
    EXPECT_LE(served, 4);
    EXPECT_GE(refused, 100) << "the feeds past the limit are answered, not left hanging";
}

// With the server's own times: a page that holds a button and then says nothing (its tab busy
// in a script, its feed still open) lets go after about a second; one that says it again and
// again keeps it held.
class quiet_page_test : public view_server_test {
  protected:
    quiet_page_test() : view_server_test(view_server::timing{}) {}
};

TEST_F(quiet_page_test, a_page_that_goes_quiet_lets_go_and_one_that_keeps_saying_it_holds_on) {
    const open_feed hung = feed();
    const open_feed alive = feed();
    ASSERT_EQ(press(hung, "decide").status, 204);
    EXPECT_THAT(button_orders(), testing::ElementsAre("decide"));
    ASSERT_TRUE(eventually([&] { return orders_waiting(); }));
    EXPECT_THAT(button_orders(), testing::ElementsAre("none"));
    ASSERT_EQ(server.feed().open_streams(), 2u) << "the quiet page's feed stays open";
    // Said again every 100 ms, for three times as long as the quiet that lets go.
    const auto until = std::chrono::steady_clock::now() + 3 * view_server::timing{}.quiet_page;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(press(alive, "left").status, 204);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(button_orders(), testing::ElementsAre("left"));
    // Once it too says nothing more, it lets go as well; the hung one, waking, holds again.
    ASSERT_TRUE(eventually([&] { return orders_waiting(); }));
    EXPECT_THAT(button_orders(), testing::ElementsAre("none"));
    ASSERT_EQ(press(hung, "decide").status, 204);
    EXPECT_THAT(button_orders(), testing::ElementsAre("decide"));
    close(hung.fd);
    close(alive.fd);
}

TEST_F(view_server_test, listens_on_127_0_0_1_alone) {
    const int elsewhere = connect_loopback(port, "127.0.0.2");
    EXPECT_LT(elsewhere, 0);
    if (elsewhere >= 0) {
        close(elsewhere);
    }
}

TEST(view_server_signals, its_threads_leave_the_process_signals_to_the_thread_that_waits_for_them) {
    // Started before the signal is blocked, as a program may: still, none of its threads takes it
    // (SIGUSR2 taken by one would end the process).
    view_server server;
    std::string error;
    ASSERT_TRUE(server.start(0, &error)) << error;
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    const timespec patience{10, 0};
    EXPECT_EQ(sigtimedwait(&usr2, nullptr, &patience), SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
}

TEST(view_server_port, a_taken_port_is_reported) {
    view_server first;
    std::string error;
    ASSERT_TRUE(first.start(0, &error)) << error;
    view_server second;
    EXPECT_FALSE(second.start(first.port(), &error));
    EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos) << error;
}

}  // namespace
