/*
 * Replaces the platform's serial calls with reads from one shared buffer: load fills it,
 * serialGetchar moves the shared position on, and rewind resets only that position, so the same
 * bytes can be read repeatedly.
 */
#include "bench/memory_serial.h"

#include "platform/platform.h"

namespace {

std::vector<std::uint8_t> waiting;
std::size_t next = 0;

}  // namespace

void memory_serial::load(const std::vector<std::uint8_t>& bytes) {
    waiting = bytes;
    next = 0;
}

void memory_serial::rewind() {
    next = 0;
}

extern "C" {

int serialOpen(const char*, const int) {
    return 3;
}

void serialClose(const int) {}

int serialDataAvail(const int) {
    return static_cast<int>(waiting.size() - next);
}

int serialGetchar(const int) {
    // At the end it returns -1 without advancing, which keeps the subtraction in serialDataAvail
    // from going below zero.
    return next < waiting.size() ? waiting[next++] : -1;
}

void serialPutchar(const int, const unsigned char) {}
}
