// The robot's own platform layer on a machine without the Raspberry Pi's GPIO header: the set-up
// must fail cleanly, so that a program started in the wrong place says so and ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/switch.h"
#include "platform/platform.h"
#include "tests/unit/fixtures/stdout_capture.h"

namespace {

bool has_gpio_chip() {
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        if (entry.path().filename().string().starts_with("gpiochip")) {
            return true;
        }
    }
    return false;
}

TEST(robot_platform, without_the_headers_chip_the_panel_fails_to_open) {
    if (has_gpio_chip()) {
        GTEST_SKIP() << "this machine has a GPIO chip";
    }
    EXPECT_EQ(wiringPiSetupGpio(), -1);
    stdout_capture out;
    const int result = switch_open();
    EXPECT_EQ(out.text(), "failed to open GPIO\n");
    EXPECT_EQ(result, -1);
}

TEST(robot_platform, a_missing_device_fails_to_open) {
    EXPECT_LT(serialOpen("/nonexistent/ttyACM0", 115200), 0);
}

}  // namespace
