// Cuts the bytes that come in from the program into frames, as the controller must: a byte with
// the start mark always begins a new frame, even when the frame before it is not complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/frame_assembler.h"

struct wire_event {
    enum class kind {
        frame,   // seven bytes from a start mark
        broken,  // a frame cut short by the next start mark, or by the end of the stream
        stray,   // bytes without a start mark ahead of them
    };
    kind what;
    std::vector<std::uint8_t> bytes;
};

class frame_reader {
  public:
    // The bytes of one read; gives what they complete, in order. Stray bytes of one read are
    // given together.
    std::vector<wire_event> feed(std::span<const std::uint8_t> bytes);
    // The stream has ended: a frame begun and not completed.
    std::optional<wire_event> finish();

  private:
    protocol::frame_assembler assembler_;
};
