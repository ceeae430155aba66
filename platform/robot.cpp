// The robot's GPIO header through libgpiod 1.6. The header's chip is found by its label, never by
// its number: the number differs between Raspberry Pi models and kernels.
#include <gpiod.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "platform/platform.h"
#include "platform/serial_sent.h"

namespace {

constexpr const char* consumer = "robot";
constexpr std::array header_labels{"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};
constexpr int pin_count = 64;

gpiod_chip* chip = nullptr;
std::array<gpiod_line*, pin_count> lines{};
bool all_ours = true;
std::array<bool, pin_count> held_elsewhere{};

gpiod_line* line_of(int pin) {
    if (chip == nullptr || pin < 0 || pin >= pin_count) {
        return nullptr;
    }
    if (lines[pin] == nullptr) {
        lines[pin] = gpiod_chip_get_line(chip, static_cast<unsigned>(pin));
    }
    return lines[pin];
}

// After a request of the line of `pin` that failed: a line that another process holds is named,
// once, with the name its holder gave, and counts against gpio_pins_ours.
void note_refused(int pin, gpiod_line* line) {
    if (errno != EBUSY || held_elsewhere[pin]) {
        return;
    }
    held_elsewhere[pin] = true;
    all_ours = false;
    gpiod_line_update(line);
    const char* holder = gpiod_line_consumer(line);
    if (holder != nullptr && *holder != '\0') {
        std::fprintf(stderr, "GPIO pin %d is in use by \"%s\"\n", pin, holder);
    } else {
        std::fprintf(stderr, "GPIO pin %d is in use by another process\n", pin);
    }
}

gpiod_line* input_line(int pin, int flags) {
    gpiod_line* line = line_of(pin);
    if (line == nullptr) {
        return nullptr;
    }
    if (!gpiod_line_is_requested(line) &&
        gpiod_line_request_input_flags(line, consumer, flags) != 0) {
        note_refused(pin, line);
    }
    return line;
}

}  // namespace

bool device_path(const char* device, char* buf, std::size_t size) {
    if (std::strlen(device) >= size) {
        return false;
    }
    std::strcpy(buf, device);
    return true;
}

int wiringPiSetupGpio(void) {
    for (const char* label : header_labels) {
        chip = gpiod_chip_open_by_label(label);
        if (chip != nullptr) {
            return 0;
        }
    }
    return -1;
}

void pinMode(int pin, int mode) {
    gpiod_line* line = line_of(pin);
    if (line == nullptr) {
        return;
    }
    if (gpiod_line_is_requested(line)) {
        gpiod_line_release(line);
    }
    const int requested = mode == 1 ? gpiod_line_request_output(line, consumer, 0)
                                    : gpiod_line_request_input(line, consumer);
    if (requested != 0) {
        note_refused(pin, line);
    }
}

void pullUpDnControl(int pin, int pud) {
    int flags = GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
    if (pud == 1) {
        flags = GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
    } else if (pud == 2) {
        flags = GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
    }
    gpiod_line* line = input_line(pin, flags);
    if (line != nullptr) {
        gpiod_line_set_flags(line, flags);
    }
}

bool gpio_pins_ours() {
    return all_ours;
}

int digitalRead(int pin) {
    gpiod_line* line = input_line(pin, 0);
    const int value = line == nullptr ? -1 : gpiod_line_get_value(line);
    return value < 0 ? 1 : value;  // an unreadable pin reads as a released button
}

// Only a line that pinMode has requested can be driven: one never looked up is not looked up
// here, so that a write allocates nothing and may come from a crash's handler.
void digitalWrite(int pin, int value) {
    gpiod_line* line = pin >= 0 && pin < pin_count ? lines[pin] : nullptr;
    if (line != nullptr && gpiod_line_is_requested(line)) {
        gpiod_line_set_value(line, value != 0 ? 1 : 0);
    }
}

// The robot's serial port counts nothing: nobody waits on its bytes but the controller.
void serial_sent() {}
