// The folder of the simulated platform, as the platform, robotsim, the tests and the bench share
// it. ROBOT_SIM_DIR names it; robotsim makes one for each run, and a test or the bench that stands
// in for robotsim makes its own. In it, beside robotsim's clock (run_clock.h):
//   ttyACM0  the serial port, a link to the pseudo-terminal the controller is on: the one port of
//            the simulated platform, whatever device the modules open
//   gpio     the GPIO header, one byte for each of the 64 BCM pins: '0' low, '1' high
#pragma once

namespace sim_folder {

constexpr const char* serial_file = "ttyACM0";
constexpr const char* gpio_file = "gpio";
constexpr int gpio_pins = 64;

// A pin's level (0 or 1) as its byte in the gpio file, and back; a byte other than '0' reads as
// high, as a button that nobody presses.
constexpr char low = '0';
constexpr char high = '1';
constexpr char level_byte(int level) {
    return level != 0 ? high : low;
}
constexpr int level_of(char byte) {
    return byte == low ? 0 : 1;
}

}  // namespace sim_folder
