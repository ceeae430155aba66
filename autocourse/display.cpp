#include "autocourse/display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

constexpr const char* loopback = "127.0.0.1";
constexpr std::uint16_t display_port = 51001;
constexpr std::uint16_t our_port = 51000;
constexpr int backlog = 128;

// Closes its descriptor on every way out, so no call leaves a socket behind.
class socket_fd {
  public:
    explicit socket_fd(int fd) : fd_(fd) {}
    ~socket_fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, loopback, &a.sin_addr);
    return a;
}

sockaddr* as_sockaddr(sockaddr_in* a) {
    return reinterpret_cast<sockaddr*>(a);
}

// A chunk that begins with 0 carries nothing and is dropped whole. A peer that closes, or a
// connection that fails, ends the wait: there is nothing more to come on it.
int first_nonzero_byte(int fd) {
    std::array<unsigned char, 1024> buffer{};
    for (;;) {
        if (recv(fd, buffer.data(), buffer.size(), 0) <= 0) {
            return -1;
        }
        if (buffer[0] != 0) {
            return buffer[0];
        }
    }
}

}  // namespace

int display_send(int c) {
    const socket_fd s(socket(AF_INET, SOCK_STREAM, 0));
    if (s.get() < 0) {
        std::perror("socket");
    } else {
        // A failed connect needs no report of its own: the send then fails and says so.
        sockaddr_in to = address(display_port);
        connect(s.get(), as_sockaddr(&to), sizeof to);
    }
    std::puts("send ready");
    std::printf("send:%c\n", c);
    if (s.get() < 0) {
        return -1;
    }
    const auto byte = static_cast<unsigned char>(c);
    // MSG_NOSIGNAL: a display process that has gone away must not kill the program with SIGPIPE.
    return static_cast<int>(send(s.get(), &byte, 1, MSG_NOSIGNAL));
}

int display_wait() {
    const socket_fd listener(socket(AF_INET, SOCK_STREAM, 0));
    if (listener.get() < 0) {
        std::perror("socket");
        return -1;
    }
    // The connection of an earlier call lingers in TIME_WAIT on this port; without this, the
    // next call could not bind it for a minute or so.
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in here = address(our_port);
    if (bind(listener.get(), as_sockaddr(&here), sizeof here) < 0) {
        std::perror("bind");
        return -1;
    }
    if (listen(listener.get(), backlog) < 0) {
        std::perror("listen");
        return -1;
    }
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const socket_fd connection(accept(listener.get(), as_sockaddr(&peer), &peer_size));
    if (connection.get() < 0) {
        std::perror("accept");
        return -1;
    }
    return first_nonzero_byte(connection.get());
}
