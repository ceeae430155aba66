// The page's server on a real socket: who it answers (a loopback Host only, so that no other
// site's name can be made to lead to it), whose orders it takes (the page's own origin only), what
// it serves, and that a browser which goes away or stops reading leaves nothing behind.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "http_client.h"
#include "view_checks.h"
#include "view_server.h"

namespace {

using namespace std::chrono_literals;

struct host_case {
    std::string host;
    int port;
    bool allowed;
};

TEST(view_checks, only_loopback_names_with_the_servers_port_are_its_host) {
    const host_case cases[] = {
        {"127.0.0.1:8080", 8080, true},
        {"localhost:8080", 8080, true},
        {"LocalHost:8080", 8080, true},
        {"[::1]:8080", 8080, true},
        {"127.0.0.1", 80, true},
        {"localhost", 80, true},
        {"127.0.0.1", 8080, false},  // a browser names every other port
        {"127.0.0.1:8081", 8080, false},
        {"127.0.0.1:80800", 8080, false},
        {"evil.example:8080", 8080, false},
        {"localhost.evil.example:8080", 8080, false},
        {"127.0.0.1.evil.example:8080", 8080, false},
        {"localhost.:8080", 8080, false},
        {"127.0.0.2:8080", 8080, false},
        {"0.0.0.0:8080", 8080, false},
        {"[::1]", 8080, false},
        {"", 8080, false},
        {":8080", 8080, false},
    };
    for (const host_case& c : cases) {
        EXPECT_EQ(loopback_host(c.host, c.port), c.allowed) << c.host << " on " << c.port;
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

    view_server server;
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
    for (const std::string& good : {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p}) {
        EXPECT_EQ(get("/", good).status, 200) << good;
    }
    for (const std::string& bad :
         std::vector<std::string>{"evil.example:" + p, "127.0.0.1",
                                  "localhost:" + std::to_string(port + 1), "rebound.example.com"}) {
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
    EXPECT_EQ(post("/buttons", "decide+right", self).status, 204);
    EXPECT_EQ(post("/line", "30", self).status, 204);
    EXPECT_EQ(post("/line", "", self).status, 204);
    EXPECT_EQ(post("/buttons", "none", self).status, 204);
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
}

TEST_F(view_server_test, refuses_orders_from_any_other_origin_or_none) {
    const std::string p = std::to_string(port);
    for (const std::string& origin :
         {std::string(), std::string("null"), std::string("http://evil.example"),
          "http://evil.example:" + p, "http://localhost:" + p, "https://127.0.0.1:" + p}) {
        EXPECT_EQ(post("/buttons", "decide", origin).status, 403) << origin;
        EXPECT_EQ(post("/line", "0", origin).status, 403) << origin;
        EXPECT_EQ(post("/end-input", "", origin).status, 403) << origin;
    }
    EXPECT_FALSE(orders_waiting());
}

TEST_F(view_server_test, refuses_orders_it_cannot_read) {
    const std::string self = "http://" + host;
    for (const char* bad : {"jump", "decide+", "decide right", "", "1.0:decide"}) {
        EXPECT_EQ(post("/buttons", bad, self).status, 400) << bad;
    }
    for (const std::string& bad :
         std::vector<std::string>{"3\n0", "30\n", "3\r", std::string("3\0", 2)}) {
        EXPECT_EQ(post("/line", bad, self).status, 400);
    }
    EXPECT_EQ(post("/line", std::string(5000, '1'), self).status, 413);
    EXPECT_FALSE(orders_waiting());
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
