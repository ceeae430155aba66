// The simulated platform: the serial device is a file (usually a link to a pseudo-terminal) in the
// folder named by ROBOT_SIM_DIR, and the GPIO header is the file "gpio" there, byte N holding the
// level of BCM pin N as '0' or '1'.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_path.h"
#include "platform.h"

namespace {

int gpio_fd = -1;

bool sim_file(const char* name, char* buf, std::size_t size) {
    const char* dir = std::getenv("ROBOT_SIM_DIR");
    if (dir == nullptr || *dir == '\0') {
        return false;
    }
    const int n = std::snprintf(buf, size, "%s/%s", dir, name);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

bool device_path(const char* device, char* buf, std::size_t size) {
    const char* slash = std::strrchr(device, '/');
    return sim_file(slash != nullptr ? slash + 1 : device, buf, size);
}

int wiringPiSetupGpio(void) {
    char path[PATH_MAX];
    if (!sim_file("gpio", path, sizeof path)) {
        return -1;
    }
    gpio_fd = open(path, O_RDWR | O_CLOEXEC);
    return gpio_fd < 0 ? -1 : 0;
}

void pinMode(int, int) {}

void pullUpDnControl(int, int) {}

int digitalRead(int pin) {
    char level = '1';
    if (pin < 0 || pread(gpio_fd, &level, 1, pin) != 1) {
        return 1;  // unreadable reads as released: never a press that nobody made
    }
    return level == '0' ? 0 : 1;
}

void digitalWrite(int pin, int value) {
    const char level = value != 0 ? '1' : '0';
    if (pin >= 0) {
        [[maybe_unused]] const ssize_t written = pwrite(gpio_fd, &level, 1, pin);
    }
}
