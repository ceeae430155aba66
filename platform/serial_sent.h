// Told of every byte the serial port has handed to its device. Each backend provides its own:
// the simulated one counts them for robotsim's clock (run_clock.h), the robot's keeps no count.
#pragma once

void serial_sent();
