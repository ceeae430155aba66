// The controller's serial port through POSIX termios, set up as a serial library's open does:
// raw 8N1 at the requested speed, no flow control, modem lines ignored, reads that return what is
// waiting, DTR and RTS raised.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

#include "device_path.h"
#include "platform.h"
#include "serial_sent.h"

namespace {

speed_t termios_speed(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

}  // namespace

int serialOpen(const char* device, const int baud) {
    const speed_t speed = termios_speed(baud);
    char path[PATH_MAX];
    if (speed == B0 || !device_path(device, path, sizeof path)) {
        return -1;
    }
    // Opened without waiting for carrier; blocking again once set up.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_RDWR);
    // A pseudo-terminal has no modem lines; there the request fails and that is fine.
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
        lines |= TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMSET, &lines);
    }
    return fd;
}

void serialClose(const int fd) {
    close(fd);
}

int serialDataAvail(const int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == -1) {
        return -1;
    }
    return waiting;
}

int serialGetchar(const int fd) {
    unsigned char c = 0;
    if (read(fd, &c, 1) != 1) {
        return -1;
    }
    return c;
}

void serialPutchar(const int fd, const unsigned char c) {
    // A failed write is not reported: the link has no way to tell its caller.
    if (write(fd, &c, 1) == 1) {
        serial_sent();
    }
}
