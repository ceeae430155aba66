// The wire format: three signed 16-bit words carried in seven bytes, only the first of which has
// bit 7 set. The controller's side decodes requests and encodes replies.
#pragma once

#include <stdint.h>

struct message {
    int16_t code;
    int16_t arg1;
    int16_t arg2;
};

constexpr uint8_t frame_size = 7;
constexpr uint8_t frame_start_mark = 0x80;

struct frame {
    uint8_t bytes[frame_size];
};

frame frame_encode(message m);
// Bit 7 of every byte and the spare bit 0 of the last byte are not looked at.
message frame_decode(const frame& f);

// Collects frames from the byte stream. A byte with bit 7 set always begins a new frame, also
// when the one before it is still short of bytes (that one is dropped); bytes before the first
// start mark are dropped.
class frame_reader {
  public:
    // True when `byte` completes a frame, which is then in `*out`.
    bool feed(uint8_t byte, message* out);

  private:
    frame pending_{};
    uint8_t count_ = 0;  // bytes of pending_ filled; 0 while waiting for a start mark
};
