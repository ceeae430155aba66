/*
 * Opens both ends of a pseudo-terminal and makes it raw, closing whatever was opened when a step
 * fails.
 */
#include "run/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

bool open_pty(pty_pair* pty) {
    pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[PATH_MAX];
    if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0 ||
        ptsname_r(pty->master, name, sizeof name) != 0) {
        close_pty(pty);
        return false;
    }
    pty->slave_path = name;
    pty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (pty->slave < 0 || tcgetattr(pty->slave, &tio) != 0) {
        close_pty(pty);
        return false;
    }
    cfmakeraw(&tio);
    if (tcsetattr(pty->slave, TCSANOW, &tio) != 0) {
        close_pty(pty);
        return false;
    }
    return true;
}

// Keeps errno across the closes, so that open_pty's caller still sees why it failed. Descriptors
// already at -1 are skipped, which makes a half-filled pair or a second call harmless.
void close_pty(pty_pair* pty) {
    const int saved = errno;
    for (int* fd : {&pty->master, &pty->slave}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    errno = saved;
}
