/*
 * Simulates the serial port, the GPIO pins and the sleep call in memory, on a clock that moves
 * only when the code under test sleeps. Tests set up input, failures and scheduled pin levels
 * through the `fake` functions, and the platform functions further down act on that same state and
 * record what was asked of them. Written bytes are assembled into messages, which are logged with
 * their time and passed to an optional peer that can queue replies. Because all of this shares one
 * global state, `reset` has to run before each session.
 */
#include "tests/unit/fake/fake_platform.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/cancel.h"
#include "platform/platform.h"
#include "protocol/frame_assembler.h"

namespace fake {
namespace {

struct timed_byte {
    long long at_us;
    std::uint8_t byte;
};

struct state {
    long long now = 0;
    std::vector<unsigned> sleeps;
    int open_result = serial_fd;
    bool avail_error = false;
    int getchar_fails_in = 0;  // calls to the one that fails; 0 for none
    std::deque<timed_byte> rx;
    std::vector<std::uint8_t> tx;
    protocol::frame_assembler written;
    std::vector<timed_message> sent;
    std::vector<const char*> opened;
    int closes = 0;
    // Shared, so that the peer keeps its own state from frame to frame although it is called
    // outside the fake's lock.
    std::shared_ptr<std::function<void(arduino_message, long long)>> peer;
    int setup_result = 0;
    std::array<int, 64> pins{};
    std::array<bool, 64> held_elsewhere{};
    bool all_ours = true;
    std::multimap<long long, std::pair<int, int>> pin_schedule;
    std::vector<pin_call> pin_calls;
};

std::recursive_mutex mutex;
state s;

// Counts from the front and stops at the first byte not yet due, so bytes keep their queue order
// as on a real line. With bytes due at 0, 500 and 100 and the clock at 200, it gives 1: the third
// waits behind the second. The caller must hold the mutex.
std::size_t waiting_now() {
    std::size_t n = 0;
    while (n < s.rx.size() && s.rx[n].at_us <= s.now) {
        ++n;
    }
    return n;
}

// Applies due changes in order of time, and those with equal times in the order they were added,
// so the last one wins. A sleep that passes several changes of one pin leaves only the final level
// to be read. The caller must hold the mutex.
void apply_schedule() {
    while (!s.pin_schedule.empty() && s.pin_schedule.begin()->first <= s.now) {
        const auto [pin, level] = s.pin_schedule.begin()->second;
        s.pins.at(pin) = level;
        s.pin_schedule.erase(s.pin_schedule.begin());
    }
}

}  // namespace

void reset() {
    std::lock_guard lock(mutex);
    s = state{};
    // A fresh state would hold zeros, which the buttondrive tests use for a held button, so every
    // pin starts at 1.
    s.pins.fill(1);
}

long long now_us() {
    std::lock_guard lock(mutex);
    return s.now;
}

std::vector<unsigned> sleeps() {
    std::lock_guard lock(mutex);
    return s.sleeps;
}

void set_open_result(int fd) {
    std::lock_guard lock(mutex);
    s.open_result = fd;
}

void set_avail_error(bool failing) {
    std::lock_guard lock(mutex);
    s.avail_error = failing;
}

void fail_getchar(int call) {
    std::lock_guard lock(mutex);
    s.getchar_fails_in = call;
}

void rx_push(const std::vector<std::uint8_t>& bytes, long long at_us) {
    std::lock_guard lock(mutex);
    for (std::uint8_t b : bytes) {
        s.rx.push_back({at_us, b});
    }
}

void rx_push(arduino_message reply, long long at_us) {
    // Every byte of the frame gets the same due time, so the whole reply becomes readable at once.
    const arduino_frame f = arduino_encode1(arduino_encode2(reply));
    rx_push(std::vector<std::uint8_t>(f.begin(), f.end()), at_us);
}

std::size_t rx_waiting() {
    std::lock_guard lock(mutex);
    return waiting_now();
}

std::vector<std::uint8_t> tx_bytes() {
    std::lock_guard lock(mutex);
    return s.tx;
}

std::vector<timed_message> sent() {
    std::lock_guard lock(mutex);
    return s.sent;
}

int closes() {
    std::lock_guard lock(mutex);
    return s.closes;
}

std::vector<const char*> opened_paths() {
    std::lock_guard lock(mutex);
    return s.opened;
}

void set_peer(std::function<void(arduino_message, long long)> peer) {
    std::lock_guard lock(mutex);
    s.peer =
        peer ? std::make_shared<std::function<void(arduino_message, long long)>>(std::move(peer))
             : nullptr;
}

void set_setup_result(int result) {
    std::lock_guard lock(mutex);
    s.setup_result = result;
}

void hold_elsewhere(int pin) {
    std::lock_guard lock(mutex);
    s.held_elsewhere.at(pin) = true;
}

void set_pin(int pin, int level) {
    std::lock_guard lock(mutex);
    s.pins.at(pin) = level;
}

void set_pin_at(long long at_us, int pin, int level) {
    std::lock_guard lock(mutex);
    s.pin_schedule.emplace(at_us, std::pair{pin, level});
    // A change whose time has already come takes effect here, without waiting for the next sleep.
    apply_schedule();
}

int pin(int pin) {
    std::lock_guard lock(mutex);
    return s.pins.at(pin);
}

std::vector<pin_call> pin_calls() {
    std::lock_guard lock(mutex);
    return s.pin_calls;
}

}  // namespace fake

using fake::mutex;
using fake::s;

void platform_sleep_us(unsigned int us) {
    {
        std::lock_guard lock(mutex);
        s.sleeps.push_back(us);
        s.now += us;
        fake::apply_schedule();
    }
    // Called after the lock is released, with the clock and pins already moved on.
    cancel_point();
}

int serialOpen(const char* device, const int) {
    std::lock_guard lock(mutex);
    // Keeps the pointer, not a copy of the text, so the path must outlive any look at
    // `opened_paths`.
    s.opened.push_back(device);
    return s.open_result;
}

void serialClose(const int) {
    std::lock_guard lock(mutex);
    ++s.closes;
}

int serialDataAvail(const int) {
    std::lock_guard lock(mutex);
    return s.avail_error ? -1 : static_cast<int>(fake::waiting_now());
}

int serialGetchar(const int) {
    std::lock_guard lock(mutex);
    // With a count of 3, two calls go on as usual and the third returns -1. That call takes no
    // byte from the queue, and later calls work again because the count stays at 0.
    if (s.getchar_fails_in > 0 && --s.getchar_fails_in == 0) {
        return -1;
    }
    if (fake::waiting_now() == 0) {
        return -1;  // the link only reads what it was told is waiting: this is a fault
    }
    const std::uint8_t b = s.rx.front().byte;
    s.rx.pop_front();
    return b;
}

void serialPutchar(const int, const unsigned char c) {
    std::shared_ptr<std::function<void(arduino_message, long long)>> peer;
    arduino_message message{};
    long long now = 0;
    {
        std::lock_guard lock(mutex);
        s.tx.push_back(c);
        if (s.written.feed(c) != protocol::assembled::frame) {
            return;
        }
        message = protocol::decode(s.written.taken());
        s.sent.push_back({s.now, message});
        // This copy keeps the function alive even if the peer is replaced or the state reset while
        // it runs.
        peer = s.peer;
        now = s.now;
    }
    if (peer) {
        (*peer)(message, now);
    }
}

int wiringPiSetupGpio(void) {
    std::lock_guard lock(mutex);
    s.pin_calls.push_back({fake::pin_op::setup, -1, s.setup_result});
    return s.setup_result;
}

bool gpio_pins_ours() {
    std::lock_guard lock(mutex);
    return s.all_ours;
}

void pinMode(int pin, int mode) {
    std::lock_guard lock(mutex);
    s.pin_calls.push_back({fake::pin_op::mode, pin, mode});
    // Once a pin held elsewhere is configured, the answer of `gpio_pins_ours` stays false until
    // `reset`, whatever pins follow.
    s.all_ours = s.all_ours && !s.held_elsewhere.at(pin);
}

void pullUpDnControl(int pin, int pud) {
    std::lock_guard lock(mutex);
    s.pin_calls.push_back({fake::pin_op::pull, pin, pud});
    s.all_ours = s.all_ours && !s.held_elsewhere.at(pin);
}

int digitalRead(int pin) {
    std::lock_guard lock(mutex);
    s.pin_calls.push_back({fake::pin_op::read, pin, s.pins.at(pin)});
    return s.pins.at(pin);
}

void digitalWrite(int pin, int value) {
    std::lock_guard lock(mutex);
    s.pin_calls.push_back({fake::pin_op::write, pin, value});
    // Outputs share the array with inputs, so a later read of the pin returns the level written
    // here.
    s.pins.at(pin) = value;
}
