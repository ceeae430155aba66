// For tests that talk over the serial link: a fresh fake platform with the link already open, its
// "Arduino opened" kept off the test's output.
#pragma once

#include <gtest/gtest.h>

#include "arduino.h"
#include "fake_platform.h"
#include "stdout_capture.h"

class open_link_test : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        int opened = -1;
        {
            stdout_capture quiet;
            opened = arduino_open();
        }
        ASSERT_EQ(opened, 0);
    }
};
