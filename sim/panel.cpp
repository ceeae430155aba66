/*
 * Writes the held buttons to the gpio file and tells the outputs, either of the change or of the
 * write error.
 */
#include "panel.h"

#include <cerrno>
#include <cstring>
#include <string>

void button_port::hold(button_set held, double t) {
    if (!write_buttons(gpio_fd_, held)) {
        out_.note(t, std::string("cannot write gpio: ") + std::strerror(errno));
        return;
    }
    out_.note(t, "buttons held: " + button_names(held));
}
