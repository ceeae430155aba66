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
    // Reads as the controller does: a byte with the start mark always begins a frame, so a frame
    // cut short or a stray start mark ahead of a reply is dropped instead of merging into it. Only
    // bytes counted as waiting are taken, so it never waits for bytes to come, and it starts on a
    // frame only while a whole one could be waiting. A start mark met when too few bytes are
    // left to finish its frame is taken with it; the next query's drain discards the rest.
    arduino_frame found{};
    std::size_t have = 0;  // bytes of the frame under way; 0 while looking for a start mark
    int counted = 0;       // bytes known to be waiting and not yet taken
    for (;;) {
        const int needed = static_cast<int>(found.size() - have);
        if (counted < needed) {
            counted = serialDataAvail(fd);
            if (counted < needed) {
                return -1;
            }
        }
        const int byte = serialGetchar(fd);
        --counted;
        if (byte < 0) {
            return -1;  // the port failed: a byte that never came must not join a frame
        }
        if ((byte & arduino_start_mark) != 0) {
            have = 0;
        } else if (have == 0) {
            continue;  // not part of any frame
        }
        found[have++] = static_cast<std::uint8_t>(byte);
        if (have == found.size()) {
            *frame = found;
            return 0;
        }
    }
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

std::unique_lock<std::recursive_mutex> arduino_exchange() {
    return std::unique_lock(link);
}
