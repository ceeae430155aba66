// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "protocol/serial_line.h"

pseudo_terminal::~pseudo_terminal() {
    if (!link_.empty()) {
        unlink(link_.c_str());
    }
    for (int fd : {master_, slave_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool pseudo_terminal::open(const std::string& link, std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[PATH_MAX];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) {
        *error = std::string("cannot open the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    // Raw at once: nothing the firmware sends is echoed back before the peer sets up its end.
    cfmakeraw(&tio);
    static_assert(protocol::baud == 115200, "termios names the line's rate B115200");
    cfsetspeed(&tio, B115200);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) {
        *error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(name, link.c_str()) != 0) {
            *error = "cannot link " + link + ": " + std::strerror(errno);
            return false;
        }
        link_ = link;
    }
    return true;
}

std::span<const std::uint8_t> pseudo_terminal::take(std::size_t room) {
    const ssize_t n = read(master_, taken_, std::min(room, sizeof taken_));
    return {taken_, n > 0 ? static_cast<std::size_t>(n) : 0};
}

void pseudo_terminal::send(std::uint8_t byte) {
    // With nobody reading and the pseudo-terminal full the byte is lost, as on a serial line
    // with no one listening.
    [[maybe_unused]] const ssize_t n = write(master_, &byte, 1);
}
