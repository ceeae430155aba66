// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "uart_bridge.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "avr_uart.h"
#include "sim_avr.h"
#include "sim_io.h"

namespace {

// Enough to hold what a peer writes between two pumps; more stays in the pseudo-terminal.
constexpr std::size_t most_waiting = 4096;

}  // namespace

uart_bridge::~uart_bridge() {
    if (!link_.empty()) {
        unlink(link_.c_str());
    }
    for (int fd : {master_, slave_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool uart_bridge::open(const std::string& link, std::string* error) {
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

void uart_bridge::attach(avr_t* avr) {
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    // By default simavr sleeps a microsecond at each read of the status register while nothing
    // has arrived (a reply's wait for an empty transmit buffer took milliseconds) and copies
    // the output to its console; the board's clock does the pacing here, and the bytes are
    // binary.
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    input_ = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            on_output, this);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON),
                            on_xon, this);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                            on_xoff, this);
}

void uart_bridge::pump() {
    std::uint8_t bytes[256];
    while (waiting_.size() < most_waiting) {
        const std::size_t room = std::min(sizeof bytes, most_waiting - waiting_.size());
        const ssize_t n = read(master_, bytes, room);
        if (n <= 0) {
            break;
        }
        waiting_.insert(waiting_.end(), bytes, bytes + n);
    }
    feed();
}

void uart_bridge::feed() {
    while (room_ && !waiting_.empty()) {
        const std::uint8_t byte = waiting_.front();
        waiting_.pop_front();
        ++bytes_in_;
        // May signal XOFF on the way, which ends the loop.
        avr_raise_irq(input_, byte);
    }
}

void uart_bridge::on_output(avr_irq_t*, std::uint32_t value, void* self) {
    const auto byte = static_cast<std::uint8_t>(value);
    ++static_cast<uart_bridge*>(self)->bytes_out_;
    // With nobody reading and the pseudo-terminal full the byte is lost, as on a serial line
    // with no one listening.
    [[maybe_unused]] const ssize_t n = write(static_cast<uart_bridge*>(self)->master_, &byte, 1);
}

void uart_bridge::on_xon(avr_irq_t*, std::uint32_t, void* self) {
    auto* bridge = static_cast<uart_bridge*>(self);
    bridge->room_ = true;
    bridge->feed();
}

void uart_bridge::on_xoff(avr_irq_t*, std::uint32_t value, void* self) {
    if (value != 0) {
        static_cast<uart_bridge*>(self)->room_ = false;
    }
}
