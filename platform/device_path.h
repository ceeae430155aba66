// Where a device named by the modules ("/dev/ttyACM0") really is: on the robot the path itself,
// in the simulator a file of the simulator's folder. Each backend provides its own.
#pragma once

#include <cstddef>

// Writes the path to open into buf; false when there is none.
bool device_path(const char* device, char* buf, std::size_t size);
