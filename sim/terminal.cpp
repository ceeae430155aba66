/*
 * Switches a terminal to key-by-key input and later restores its settings.
 */
#include "terminal.h"

#include <unistd.h>

key_terminal::key_terminal(int fd) : fd_(fd) {
    if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) {
        return;
    }
    termios keys = saved_;
    keys.c_lflag &= ~(ICANON | ECHO);
    // read() waits for one byte, with no timeout.
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    ok_ = tcsetattr(fd, TCSANOW, &keys) == 0;
}

key_terminal::~key_terminal() {
    if (ok_) {
        tcsetattr(fd_, TCSANOW, &saved_);
    }
}
