// Finds the frames in a byte stream, one byte at a time, as every reader of the link must: a byte
// with the start mark always begins a new frame, also when the frame before it is still short of
// bytes (that one is broken off), and a byte without the start mark outside a frame is stray.
#pragma once

#include <stdint.h>

#include "protocol/frame_codec.h"

namespace protocol {

enum class assembled : uint8_t {
    more,    // the byte joined a frame that is not complete yet
    frame,   // the byte completed a frame: it is in taken()
    broken,  // the byte is a start mark that broke off the frame under way, whose bytes are in
             // taken(); the byte itself begins the next frame
    stray,   // the byte has no start mark ahead of it and is dropped
};

class frame_assembler {
  public:
    assembled feed(uint8_t byte) {
        if (is_start_mark(byte)) {
            const bool cut = pending_size_ != 0;
            if (cut) {
                take_pending();
            }
            pending_.at[0] = byte;
            pending_size_ = 1;
            return cut ? assembled::broken : assembled::more;
        }
        if (pending_size_ == 0) {
            return assembled::stray;
        }
        pending_.at[pending_size_++] = byte;
        if (pending_size_ < frame_size) {
            return assembled::more;
        }
        take_pending();
        return assembled::frame;
    }

    // The frame, or the bytes of the broken frame, that the last feed gave.
    const frame& taken() const { return taken_; }
    uint8_t taken_size() const { return taken_size_; }

    // The frame under way; 0 bytes while waiting for a start mark.
    const frame& pending() const { return pending_; }
    uint8_t pending_size() const { return pending_size_; }

  private:
    void take_pending() {
        taken_ = pending_;
        taken_size_ = pending_size_;
        pending_size_ = 0;
    }

    frame pending_{};
    uint8_t pending_size_ = 0;
    frame taken_{};
    uint8_t taken_size_ = 0;
};

}  // namespace protocol
