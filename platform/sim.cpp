// The simulated platform: the serial port and the GPIO header are files of the folder named by
// ROBOT_SIM_DIR (sim_folder.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/device_path.h"
#include "platform/platform.h"
#include "platform/sim_folder.h"
#include "platform/sim_path.h"

bool sim_file(const char* name, char* buf, std::size_t size) {
    const char* dir = std::getenv("ROBOT_SIM_DIR");
    if (dir == nullptr || *dir == '\0') {
        return false;
    }
    const int n = std::snprintf(buf, size, "%s/%s", dir, name);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

bool device_path(const char*, char* buf, std::size_t size) {
    return sim_file(sim_folder::serial_file, buf, size);
}

namespace {

// The GPIO file as the path names it now: a script may write a new file and rename it over the
// old one while a program runs. The descriptor is kept and only opened anew when the path has
// come to name another file, so that a read costs a stat and a pread.
struct gpio_file {
    char path[PATH_MAX] = "";
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

gpio_file gpio;

bool same_file(const struct stat& a, dev_t dev, ino_t ino) {
    return a.st_dev == dev && a.st_ino == ino;
}

// -1 when the path names no file that can be opened for reading and writing.
int gpio_fd() {
    struct stat named {};
    if (stat(gpio.path, &named) != 0) {
        return -1;
    }
    if (gpio.fd >= 0 && same_file(named, gpio.dev, gpio.ino)) {
        return gpio.fd;
    }
    const int fresh = open(gpio.path, O_RDWR | O_CLOEXEC);
    struct stat opened {};
    if (fresh < 0 || fstat(fresh, &opened) != 0) {
        if (fresh >= 0) {
            close(fresh);
        }
        return -1;
    }
    if (gpio.fd >= 0) {
        close(gpio.fd);
    }
    gpio.fd = fresh;
    gpio.dev = opened.st_dev;
    gpio.ino = opened.st_ino;
    return gpio.fd;
}

}  // namespace

int wiringPiSetupGpio(void) {
    if (!sim_file(sim_folder::gpio_file, gpio.path, sizeof gpio.path)) {
        return -1;
    }
    return gpio_fd() < 0 ? -1 : 0;
}

void pinMode(int, int) {}

void pullUpDnControl(int, int) {}

int digitalRead(int pin) {
    char level = sim_folder::high;
    if (pin < 0 || pread(gpio_fd(), &level, 1, pin) != 1) {
        return 1;  // unreadable reads as released: never a press that nobody made
    }
    return sim_folder::level_of(level);
}

void digitalWrite(int pin, int value) {
    const char level = sim_folder::level_byte(value);
    const int fd = gpio_fd();
    if (pin >= 0 && fd >= 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, &level, 1, pin);
    }
}
