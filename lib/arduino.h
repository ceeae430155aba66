// The link to the motor controller: the serial port that carries the messages, and the names the
// programs give to the wire format of frame_codec.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "protocol/frame_codec.h"

using arduino_message = protocol::message;

// The message as six bytes, word 0 first, each word most significant byte first.
using arduino_bytes = std::array<std::uint8_t, protocol::message_size>;

// The seven bytes on the wire, bit 7 of byte 0 the start mark.
using arduino_frame = std::array<std::uint8_t, protocol::frame_size>;

// Between the codec's plain byte arrays, which the firmware shares, and the std::array values that
// the programs pass around.
namespace arduino_detail {

template <typename bytes>
constexpr auto to_array(const bytes& b) {
    std::array<std::uint8_t, sizeof b.at> a{};
    std::copy(std::begin(b.at), std::end(b.at), a.begin());
    return a;
}

template <typename bytes, std::size_t size>
constexpr bytes from_array(const std::array<std::uint8_t, size>& a) {
    bytes b{};
    std::copy(a.begin(), a.end(), std::begin(b.at));
    return b;
}

}  // namespace arduino_detail

constexpr arduino_bytes arduino_encode2(arduino_message m) {
    return arduino_detail::to_array(protocol::to_bytes(m));
}

constexpr arduino_message arduino_decode2(arduino_bytes b) {
    return protocol::from_bytes(arduino_detail::from_array<protocol::message_bytes>(b));
}

constexpr arduino_frame arduino_encode1(arduino_bytes b) {
    return arduino_detail::to_array(
        protocol::to_frame(arduino_detail::from_array<protocol::message_bytes>(b)));
}

constexpr arduino_bytes arduino_decode1(arduino_frame f) {
    return arduino_detail::to_array(
        protocol::from_frame(arduino_detail::from_array<protocol::frame>(f)));
}

int arduino_open();
void arduino_close();
void arduino_clear();
int arduino_read(arduino_frame* frame);
void arduino_write(arduino_frame frame);
void arduino_send(arduino_message message);
int arduino_receive(arduino_message* message);

// The descriptor of the open port, for a signal handler that must write to it directly.
int arduino_port();

// Held for the whole of one exchange on the link (a request's frame; a query's drain, send, reply
// wait and read), so that exchanges of different threads never interleave. It may be taken again
// by the thread that holds it, so that a sequence of requests can be kept together.
class arduino_exchange_lock : public std::unique_lock<std::recursive_mutex> {
  public:
    explicit arduino_exchange_lock(std::recursive_mutex& link_lock);
    ~arduino_exchange_lock();
    arduino_exchange_lock(const arduino_exchange_lock&) = delete;
    arduino_exchange_lock& operator=(const arduino_exchange_lock&) = delete;
};
[[nodiscard]] arduino_exchange_lock arduino_exchange();

// Whether the calling thread holds the link, or is about to take it: a signal handler must not
// wait for what waits for the link. Async-signal-safe.
bool arduino_exchange_held_here();
