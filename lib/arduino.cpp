#include "lib/arduino.h"

#include <atomic>
#include <cstdio>

#include "platform/platform.h"
#include "protocol/frame_assembler.h"
#include "protocol/serial_line.h"

namespace {

constexpr const char* device = "/dev/ttyACM0";

int fd = 0;
std::recursive_mutex exchanges;  // one at a time on the link
// The exchanges that the calling thread holds, or is about to: read by its signal handlers.
thread_local std::atomic<int> exchanges_held_here = 0;
static_assert(decltype(exchanges_held_here)::is_always_lock_free, "read in a signal handler");

}  // namespace

int arduino_open() {
    fd = serialOpen(device, static_cast<int>(protocol::baud));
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
    protocol::frame_assembler assembler;
    int counted = 0;  // bytes known to be waiting and not yet taken
    for (;;) {
        const int needed = protocol::frame_size - assembler.pending_size();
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
        if (assembler.feed(static_cast<std::uint8_t>(byte)) == protocol::assembled::frame) {
            *frame = arduino_detail::to_array(assembler.taken());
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

int arduino_port() {
    return fd;
}

arduino_exchange_lock::arduino_exchange_lock(std::recursive_mutex& link_lock)
    : std::unique_lock<std::recursive_mutex>(link_lock, std::defer_lock) {
    // Counted before the lock is taken and after it is let go, so that a signal handler on this
    // thread never takes the link for free while this thread has it.
    ++exchanges_held_here;
    lock();
}

arduino_exchange_lock::~arduino_exchange_lock() {
    if (owns_lock()) {
        unlock();
    }
    --exchanges_held_here;
}

arduino_exchange_lock arduino_exchange() {
    return arduino_exchange_lock(exchanges);
}

bool arduino_exchange_held_here() {
    return exchanges_held_here.load(std::memory_order_relaxed) > 0;
}
