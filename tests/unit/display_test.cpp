// The display link on real loopback sockets, at its fixed ports; the test plays the display
// process. The process has a network namespace of its own, so that nothing else on the machine can
// hold those ports; where none can be made, the tests are skipped. Every test also checks that the
// link leaves no descriptor open behind it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "autocourse/display.h"
#include "tests/unit/fixtures/own_network.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t display_port = 51001;
constexpr std::uint16_t wait_port = 51000;
constexpr auto patience = 10s;

class fd_guard {
  public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

int open_fds() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr* as_sockaddr(sockaddr_in* a) {
    return reinterpret_cast<sockaddr*>(a);
}

// With SO_REUSEADDR, so that connections of earlier tests lingering in TIME_WAIT do not stand in
// the way; a listening socket holds the port all the same.
int listen_on(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port);
    if (bind(fd, as_sockaddr(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to display_wait's port as soon as it listens.
int connect_to_wait() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(wait_port);
        if (connect(fd, as_sockaddr(&a), sizeof a) == 0) {
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, as_sockaddr(&a), &size);
    return ntohs(a.sin_port);
}

// Bytes that display_wait's end of the connection from `peer` has received but not yet read.
std::optional<long> unread_at_wait_end(int peer) {
    FILE* tcp = std::fopen("/proc/net/tcp", "r");
    if (tcp == nullptr) {
        return std::nullopt;
    }
    std::optional<long> unread;
    char line[512];
    unsigned local = 0, remote = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    while (std::fgets(line, sizeof line, tcp) != nullptr) {
        if (std::sscanf(line, " %*d: %*8X:%4X %*8X:%4X %2X %8lX:%8lX", &local, &remote, &state, &tx,
                        &rx) == 5 &&
            local == wait_port && remote == local_port(peer)) {
            unread = static_cast<long>(rx);
        }
    }
    std::fclose(tcp);
    return unread;
}

// Returns once what the peer sent has been read on the other end, so that the next send cannot
// arrive in the same chunk.
bool wait_until_read(int peer) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        int unacked = -1;
        ioctl(peer, SIOCOUTQ, &unacked);
        if (unacked == 0 && unread_at_wait_end(peer) == 0) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

void send_bytes(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// A call of the link on a thread of its own that is left behind, not waited for, if it never
// returns, so that a hang fails the test instead of holding it up.
std::future<int> start(std::function<int()> call) {
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> f = result->get_future();
    std::thread([result, call] { result->set_value(call()); }).detach();
    return f;
}

std::future<int> start_wait() {
    return start(display_wait);
}

std::optional<int> result_of(std::future<int>& f) {
    if (f.wait_for(patience) != std::future_status::ready) {
        return std::nullopt;
    }
    return f.get();
}

// Entered before the first test, while the process has no thread but its own.
class own_network_environment : public ::testing::Environment {
  public:
    void SetUp() override { failure = enter_own_network(); }
    std::optional<std::string> failure;
};
own_network_environment* const network = static_cast<own_network_environment*>(
    ::testing::AddGlobalTestEnvironment(new own_network_environment));

class display : public ::testing::Test {
  protected:
    void SetUp() override {
        if (network->failure) {
            GTEST_SKIP() << *network->failure;
        }
        fds_before_ = open_fds();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(open_fds(), fds_before_) << "a descriptor was left open";
        }
    }

  private:
    int fds_before_ = 0;
};

TEST_F(display, send_delivers_the_low_byte_alone) {
    for (const int c : {int{'A'}, 0x141}) {
        SCOPED_TRACE(c);
        const fd_guard display(listen_on(display_port));
        ASSERT_GE(display.get(), 0);

        testing::internal::CaptureStdout();
        std::future<int> sent = start([c] { return display_send(c); });
        const std::optional<int> result = result_of(sent);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "send ready\nsend:A\n");
        EXPECT_EQ(result, 1);

        const fd_guard connection(accept(display.get(), nullptr, nullptr));
        ASSERT_GE(connection.get(), 0);
        const timeval timeout{10, 0};
        setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string received;
        char buffer[16];
        ssize_t n = 0;
        while ((n = recv(connection.get(), buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, n);
        }
        EXPECT_EQ(n, 0) << "the connection was not closed after the byte";
        EXPECT_EQ(received, "A");
    }
}

TEST_F(display, send_with_nobody_listening_fails_after_printing_without_a_report) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::future<int> sent = start([] { return display_send('Q'); });
    const std::optional<int> result = result_of(sent);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send ready\nsend:Q\n");
    EXPECT_EQ(result, -1);
}

TEST_F(display, wait_returns_the_first_non_zero_byte) {
    const struct {
        const char* name;
        std::function<void(fd_guard&)> display;
        int result;
    } cases[] = {
        {"X and Y in one piece", [](fd_guard& p) { send_bytes(p.get(), "XY"); }, 'X'},
        {"a 0 alone, then B",
         [](fd_guard& p) {
             send_bytes(p.get(), std::string(1, '\0'));
             ASSERT_TRUE(wait_until_read(p.get()));
             send_bytes(p.get(), "B");
         },
         'B'},
        {"a chunk that begins with 0 is dropped whole",
         [](fd_guard& p) {
             send_bytes(p.get(), std::string("\0C", 2));
             ASSERT_TRUE(wait_until_read(p.get()));
             send_bytes(p.get(), "D");
         },
         'D'},
        {"byte 255", [](fd_guard& p) { send_bytes(p.get(), "\xFF"); }, 255},
        {"closed before any byte", [](fd_guard& p) { p.reset(); }, -1},
        {"closed after zeros only",
         [](fd_guard& p) {
             send_bytes(p.get(), std::string(3, '\0'));
             ASSERT_TRUE(wait_until_read(p.get()));
             p.reset();
         },
         -1},
        {"reset before any byte",
         [](fd_guard& p) {
             const linger abort_at_close{1, 0};
             setsockopt(p.get(), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
             p.reset();
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<int> result = start_wait();
        fd_guard peer(connect_to_wait());
        ASSERT_GE(peer.get(), 0);
        c.display(peer);
        EXPECT_EQ(result_of(result), c.result);
    }
}

TEST_F(display, each_wait_binds_the_port_again) {
    // The display closes only after the wait has returned, so each wait's end of the connection
    // stays in TIME_WAIT on the port when the next wait binds it.
    for (const char byte : {'1', '2', '3'}) {
        SCOPED_TRACE(byte);
        testing::internal::CaptureStderr();
        std::future<int> result = start_wait();
        const fd_guard peer(connect_to_wait());
        ASSERT_GE(peer.get(), 0);
        send_bytes(peer.get(), std::string(1, byte));
        EXPECT_EQ(result_of(result), byte);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(display, wait_on_a_taken_port_reports_bind_and_fails) {
    const fd_guard other(listen_on(wait_port));
    ASSERT_GE(other.get(), 0);

    testing::internal::CaptureStderr();
    std::future<int> result = start_wait();
    const std::optional<int> returned = result_of(result);
    const std::string reported = testing::internal::GetCapturedStderr();

    EXPECT_EQ(returned, -1);
    EXPECT_EQ(reported, "bind: Address already in use\n");
}

TEST_F(display, no_descriptor_to_be_had_is_reported_and_fails) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest_free = dup(STDIN_FILENO);
    close(lowest_free);
    const rlimit none_free{static_cast<rlim_t>(lowest_free), saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &none_free);

    const int sent = display_send('A');
    const int waited = display_wait();

    setrlimit(RLIMIT_NOFILE, &saved);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(printed, "send ready\nsend:A\n");
    EXPECT_EQ(reported,
              "socket: Too many open files\n"
              "socket: Too many open files\n");
}

}  // namespace
