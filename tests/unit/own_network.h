// Puts the test process in a network namespace of its own, with its loopback interface up, so that
// tests bound to fixed ports meet no other listener on the machine and no other test run. Root can
// make one directly; others through a user namespace of their own, where the kernel allows it and
// the process is still single-threaded.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

// Returns why the namespace could not be had, or nothing once the process is inside it.
inline std::optional<std::string> enter_own_network() {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("no network namespace of our own (unshare: ") + std::strerror(errno) +
               ")";
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> failure;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("reading the loopback's flags: ") + std::strerror(errno);
    } else {
        request.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            failure = std::string("bringing the loopback up: ") + std::strerror(errno);
        }
    }
    close(fd);
    return failure;
}
