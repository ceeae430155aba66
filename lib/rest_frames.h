// The bytes that bring the robot to rest when they cannot go through the request set: from a
// crash handler, or from the guardian once the program is gone. The same frames as the safe
// stop's requests: stop, line tool level 0 and, for a program that uses the marker, marker level
// 0. Each begins with its start mark, so a frame cut short ahead of them is dropped by the
// controller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/arduino.h"
#include "protocol/request_codes.h"

struct rest_frames {
    std::array<std::uint8_t, 3 * protocol::frame_size> bytes{};
    std::size_t size = 0;
};

constexpr rest_frames rest_frames_for(bool marker) {
    rest_frames rest;
    const auto append = [&rest](arduino_message m) {
        for (std::uint8_t byte : arduino_encode1(arduino_encode2(m))) {
            rest.bytes[rest.size++] = byte;
        }
    };
    append({request_stop, 0, 0});
    append({request_line, 0, 0});
    if (marker) {
        append({request_marker, 0, 0});
    }
    return rest;
}
