// A bare HTTP/1.1 client over a real TCP socket to 127.0.0.1, so that a test sends exactly the
// Host and Origin it means, as a hostile page or a rebinding name would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

struct http_reply {
    int status = 0;  // 0: no reply
    std::string head;
    std::string body;
};

// A connected socket with a receive time-out, or -1.
inline int connect_loopback(int port, const char* address = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_text(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until `enough` holds for what came so far, the peer closes, or the time-out.
template <typename Enough>
std::string receive_until(int fd, Enough enough) {
    std::string got;
    char chunk[4096];
    while (!enough(got)) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// The reply on `fd`, read until the server closes the connection.
inline http_reply read_reply(int fd) {
    http_reply reply;
    const std::string got = receive_until(fd, [](const std::string&) { return false; });
    const std::size_t end = got.find("\r\n\r\n");
    if (got.starts_with("HTTP/1.1 ") && end != std::string::npos) {
        reply.status = std::stoi(got.substr(9, 3));
        reply.head = got.substr(0, end);
        reply.body = got.substr(end + 4);
    }
    return reply;
}

// `headers` as whole lines, each ending in \r\n; Connection: close is added.
inline http_reply http_request(int port, const std::string& method, const std::string& path,
                               const std::string& headers, const std::string& body = {}) {
    http_reply reply;
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return reply;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\n" + headers +
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    if (send_text(fd, request)) {
        reply = read_reply(fd);
    }
    close(fd);
    return reply;
}

// Clients that send a request head a byte at a time, one byte on each of their sockets every
// `gap`, from a thread of its own, until they go (and the head goes on with 'x' for ever).
class trickling_clients {
  public:
    trickling_clients(std::vector<int> fds, std::string head, std::chrono::milliseconds gap)
        : fds_(std::move(fds)), thread_([this, head = std::move(head), gap] {
              for (std::size_t i = 0; !done_; ++i) {
                  for (const int fd : fds_) {
                      send_text(fd, i < head.size() ? head.substr(i, 1) : "x");
                  }
                  std::this_thread::sleep_for(gap);
              }
          }) {}
    trickling_clients(const trickling_clients&) = delete;
    trickling_clients& operator=(const trickling_clients&) = delete;
    ~trickling_clients() {
        done_ = true;
        thread_.join();
    }

  private:
    std::vector<int> fds_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// Clients that keep a server busy without ever finishing a request, from a thread of their own
// until they go: each kind sends its opening all at once and then a byte ('x') every `gap`, and
// connects afresh once the server has ended its connection; a churning kind also drops its
// connection and makes a new one every `gap`.
class slow_clients {
  public:
    struct kind {
        std::string opening;
        std::size_t count;
        bool churning;
    };

    slow_clients(int port, std::vector<kind> kinds, std::chrono::milliseconds gap)
        : port_(port), thread_([this, kinds = std::move(kinds), gap] { run(kinds, gap); }) {}
    slow_clients(const slow_clients&) = delete;
    slow_clients& operator=(const slow_clients&) = delete;
    ~slow_clients() {
        done_ = true;
        thread_.join();
    }

    // How many are connected now.
    std::size_t connected() const { return connected_; }

  private:
    struct client {
        const kind* of;
        int fd = -1;
    };

    void run(const std::vector<kind>& kinds, std::chrono::milliseconds gap) {
        std::vector<client> clients;
        for (const kind& k : kinds) {
            for (std::size_t i = 0; i < k.count; ++i) {
                clients.push_back({&k});
            }
        }
        while (!done_) {
            std::size_t now = 0;
            for (client& c : clients) {
                if (c.fd >= 0 && (c.of->churning || !send_text(c.fd, "x"))) {
                    close(c.fd);
                    c.fd = -1;
                }
                if (c.fd < 0) {
                    c.fd = connect_loopback(port_);
                    if (c.fd >= 0 && !send_text(c.fd, c.of->opening)) {
                        close(c.fd);
                        c.fd = -1;
                    }
                }
                now += c.fd >= 0 ? 1 : 0;
            }
            connected_ = now;
            std::this_thread::sleep_for(gap);
        }
        for (const client& c : clients) {
            if (c.fd >= 0) {
                close(c.fd);
            }
        }
    }

    int port_;
    std::atomic<bool> done_ = false;
    std::atomic<std::size_t> connected_ = 0;
    std::thread thread_;
};
