#include "arduino.h"

#include <cstdio>

#include "platform.h"

namespace {

constexpr const char* device = "/dev/ttyACM0";
constexpr int baud = 115200;

int fd = 0;
std::recursive_mutex link;

// The worked examples of the wire format, checked when the module is compiled.
constexpr arduino_message straight_30_100{2, 30, 100};
static_assert(arduino_encode2(straight_30_100) ==
              arduino_bytes{0x00, 0x02, 0x00, 0x1E, 0x00, 0x64});
static_assert(arduino_encode1(arduino_encode2(straight_30_100)) ==
              arduino_frame{0x80, 0x00, 0x40, 0x01, 0x70, 0x01, 0x48});
static_assert(arduino_encode1({0x00, 0x02, 0x00, 0x14, 0xFF, 0xEC}) ==
              arduino_frame{0x80, 0x00, 0x40, 0x01, 0x27, 0x7F, 0x58});
static_assert(arduino_decode2({0x00, 0x02, 0x00, 0x14, 0xFF, 0xEC}) == arduino_message{2, 20, -20});
static_assert(arduino_encode1(arduino_encode2({10, 0, 0})) ==
              arduino_frame{0x80, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00});
static_assert(arduino_decode2(arduino_decode1({0x80, 0x00, 0x40, 0x01, 0x70, 0x01, 0x48})) ==
              straight_30_100);

}  // namespace

int arduino_open() {
    fd = serialOpen(device, baud);
    if (fd < 0) {
        std::puts("failed to open Arduino");
        return -1;
    }
    arduino_clear();
    std::puts("Arduino opened");
    return 0;
}

void arduino_close() {
    serialClose(fd);
    std::puts("Arduino closed");
}

void arduino_clear() {
    while (serialDataAvail(fd) > 0) {
        serialGetchar(fd);
    }
}

int arduino_read(arduino_frame* frame) {
    // Starts on a frame only while a whole one is waiting, so it never waits for bytes to come.
    while (serialDataAvail(fd) >= static_cast<int>(frame->size())) {
        const auto first = static_cast<std::uint8_t>(serialGetchar(fd));
        if ((first & arduino_start_mark) != 0) {
            (*frame)[0] = first;
            for (std::size_t i = 1; i < frame->size(); ++i) {
                (*frame)[i] = static_cast<std::uint8_t>(serialGetchar(fd));
            }
            return 0;
        }
    }
    return -1;
}

void arduino_write(arduino_frame frame) {
    for (std::uint8_t byte : frame) {
        serialPutchar(fd, byte);
    }
}

void arduino_send(arduino_message message) {
    arduino_write(arduino_encode1(arduino_encode2(message)));
}

int arduino_receive(arduino_message* message) {
    arduino_frame frame{};
    if (arduino_read(&frame) != 0) {
        return -1;
    }
    *message = arduino_decode2(arduino_decode1(frame));
    return 0;
}

int arduino_port() {
    return fd;
}

std::unique_lock<std::recursive_mutex> arduino_exchange() {
    return std::unique_lock(link);
}
