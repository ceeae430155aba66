// The controller's serial port through POSIX termios, set up as a serial library's open does:
// raw 8N1 at the requested speed, no flow control, modem lines ignored, reads that return what is
// waiting, DTR and RTS raised. And held for this program alone, as serial tools hold a port: two
// programs on one port would cut each other's frames and read each other's replies.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "platform/platform.h"
#include "platform/serial_sent.h"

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

// The process holding the advisory lock on the device, as the kernel lists it in /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 00:18:3 0 EOF"); 0 when it cannot be told.
pid_t lock_holder(const struct stat& device) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return 0;
    }
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = "";
        long pid = 0;
        unsigned major_no = 0;
        unsigned minor_no = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_no, &minor_no,
                        &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && pid > 0 && inode == device.st_ino &&
            makedev(major_no, minor_no) == device.st_dev) {
            holder = static_cast<pid_t>(pid);
        }
    }
    std::fclose(locks);
    return holder;
}

// Says on standard error why the port was refused: by its lock, which another program holds, or
// by its exclusive mode, which turns away every open but root's. Exclusive mode without a lock
// held is nobody's use: it outlived a program that ended without clearing it, on a terminal
// that something else keeps open.
void report_refused(const char* path, bool by_exclusive_mode) {
    struct stat device {};
    const pid_t holder = stat(path, &device) == 0 ? lock_holder(device) : 0;
    if (holder == 0) {
        std::fprintf(stderr,
                     by_exclusive_mode
                         ? "%s is in exclusive mode, left so by a program that has ended\n"
                         : "%s is in use by another process\n",
                     path);
        return;
    }
    char name[64] = "";
    char comm_path[64];
    std::snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", static_cast<long>(holder));
    if (FILE* comm = std::fopen(comm_path, "re")) {
        if (std::fgets(name, sizeof name, comm) != nullptr) {
            name[std::strcspn(name, "\n")] = '\0';
        }
        std::fclose(comm);
    }
    std::fprintf(stderr, "%s is in use by process %ld%s%s%s\n", path, static_cast<long>(holder),
                 *name != '\0' ? " (" : "", name, *name != '\0' ? ")" : "");
}

// Undoes the exclusive mode of a port that was ours before letting it go.
void let_go(int fd) {
    ioctl(fd, TIOCNXCL);
    close(fd);
}

// The port for this program alone: an advisory lock, which every program that opens the port
// this way respects, and the terminal's exclusive mode, which turns away any later open but
// root's. False, after saying so, when another process has it.
bool hold_alone(int fd, const char* path) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            report_refused(path, false);
        }
        return false;
    }
    ioctl(fd, TIOCEXCL);
    return true;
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
        if (errno == EBUSY) {
            report_refused(path, true);
        }
        return -1;
    }
    // Held before the line is set up: a program turned away changes nothing of the holder's.
    if (!hold_alone(fd, path)) {
        close(fd);  // the mode, if set, is the holder's
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        let_go(fd);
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
        let_go(fd);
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
    let_go(fd);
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
