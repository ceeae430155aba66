// The wire between the program and the simulated controller: a pseudo-terminal, raw both ways so
// that no byte is translated. The program opens the slave by its path; the controller reads and
// writes the master.
#pragma once

#include <string>

struct pty_pair {
    int master = -1;  // non-blocking
    // Held open by robotsim as well, so that the master never sees a hang-up while the program
    // has not opened its end yet or has closed it.
    int slave = -1;
    std::string slave_path;
};

// Fills `pty`; false with errno set when the system has none to give.
bool open_pty(pty_pair* pty);
void close_pty(pty_pair* pty);
