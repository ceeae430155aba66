// What any program sees of a line through the GPIO character device, seen from a chip handle of
// its own, apart from the backend under test.
#pragma once

#include <string>

struct gpiod_chip;

// The line as `gpioinfo` would sum it up: "unused", or who holds it and how, e.g.
// "robot input pull-up" or "robot output"; " active-low" is added when the line is inverted.
std::string line_view(const std::string& chip, unsigned line);

// Holds a line as an input under another consumer's name for as long as it lives, as another
// program would.
class line_holder {
  public:
    line_holder(const std::string& chip, unsigned line, const char* consumer);
    ~line_holder();
    line_holder(const line_holder&) = delete;
    line_holder& operator=(const line_holder&) = delete;

  private:
    gpiod_chip* chip_;
};
