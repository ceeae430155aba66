// Test data of the codec and reader benchmarks: messages with random words, and the byte stream
// that carries them with noise in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/arduino.h"

std::vector<arduino_message> random_messages(std::size_t count);

// The frames of the messages, each preceded by 0, 1 or 2 junk bytes without the start mark (one a
// frame on average): the noise a reader skips when it has lost its place.
std::vector<std::uint8_t> noisy_stream(const std::vector<arduino_message>& messages);
