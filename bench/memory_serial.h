// The controller's serial port as a byte buffer in memory, for timing the frame reader without
// the system calls of a real port: the waiting bytes are those not yet read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace memory_serial {

// The bytes that will be waiting, from the first on; replaces what was there.
void load(const std::vector<std::uint8_t>& bytes);
// Makes every loaded byte wait again.
void rewind();

}  // namespace memory_serial
