// An in-process stand-in for the GPIO header, the controller's serial port and the clock, for
// unit tests. Bytes from the controller wait in a queue, each from a virtual time on; bytes the
// program writes are kept, and every whole frame among them is handed to the test's peer. Sleeps
// advance the virtual clock at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/arduino.h"

namespace fake {

constexpr int serial_fd = 7;

struct timed_message {
    long long at_us;
    arduino_message message;
};

enum class pin_op { setup, mode, pull, read, write };

struct pin_call {
    pin_op op;
    int pin;
    int value;
    friend bool operator==(const pin_call&, const pin_call&) = default;
};

// Back to the state of a machine just switched on: no bytes, no peer, all pins high, clock at 0.
void reset();

long long now_us();
std::vector<unsigned> sleeps();

// Serial port.
void set_open_result(int fd);  // what serialOpen returns; serial_fd unless told otherwise
void set_avail_error(bool failing);
// The `call`-th serialGetchar from now (1 the next) fails once, as a read cut short by a signal
// does: it returns -1 and takes no byte.
void fail_getchar(int call);
void rx_push(const std::vector<std::uint8_t>& bytes, long long at_us);
void rx_push(arduino_message reply, long long at_us);
std::size_t rx_waiting();
std::vector<std::uint8_t> tx_bytes();
std::vector<timed_message> sent();  // the frames written so far, decoded, with their times
int closes();
std::vector<const char*> opened_paths();

// Called for every whole frame the program writes, under no lock of the fake's, so it may push.
void set_peer(std::function<void(arduino_message, long long now_us)> peer);

// GPIO header.
void set_setup_result(int result);
// Another process holds the pin's line: a program that sets the pin up finds it not its own
// (gpio_pins_ours), as the robot's backend does.
void hold_elsewhere(int pin);
void set_pin(int pin, int level);
void set_pin_at(long long at_us, int pin, int level);  // applied once the clock reaches at_us
int pin(int pin);
std::vector<pin_call> pin_calls();

}  // namespace fake
