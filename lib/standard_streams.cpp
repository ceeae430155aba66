#include "lib/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void standard_streams_open() {
    // In order: every lower descriptor is open by then, so the open takes the one that is closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            [[maybe_unused]] const int null_fd =
                open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        }
    }
}
