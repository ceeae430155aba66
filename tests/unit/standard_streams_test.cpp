// Descriptors 0, 1 and 2 closed at start, in every combination: each closed one is opened on
// /dev/null (input for reading, output and error for writing), and the open ones are left as
// they are.
#include "lib/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// In a child: a pipe on every standard descriptor, then the closed ones closed and the function
// called. The exit status has bit fd set for each descriptor that came out wrong.
int run_with_closed(const std::vector<int>& closed) {
    const pid_t pid = fork();
    if (pid == 0) {
        int fds[2];
        struct stat null_dev {};
        if (pipe(fds) != 0 || stat("/dev/null", &null_dev) != 0) {
            _exit(64);
        }
        for (int fd = 0; fd <= 2; ++fd) {
            dup2(fd == 0 ? fds[0] : fds[1], fd);
        }
        struct stat pipe_ends[2];
        fstat(fds[0], &pipe_ends[0]);
        fstat(fds[1], &pipe_ends[1]);
        close(fds[0]);
        close(fds[1]);
        for (int fd : closed) {
            close(fd);
        }
        standard_streams_open();
        int wrong = 0;
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat now {};
            const int flags = fcntl(fd, F_GETFL);
            bool right = fstat(fd, &now) == 0 && flags != -1;
            if (right && std::find(closed.begin(), closed.end(), fd) != closed.end()) {
                right = S_ISCHR(now.st_mode) && now.st_rdev == null_dev.st_rdev &&
                        (flags & O_ACCMODE) == (fd == 0 ? O_RDONLY : O_WRONLY);
            } else if (right) {
                right = same_file(now, pipe_ends[fd == 0 ? 0 : 1]);
            }
            wrong |= right ? 0 : 1 << fd;
        }
        _exit(wrong);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(standard_streams, each_closed_one_is_opened_on_dev_null_and_the_others_are_left_alone) {
    const std::vector<std::vector<int>> cases = {{},     {0},    {1},    {2},
                                                 {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(testing::Message() << "closed: " << testing::PrintToString(closed));
        EXPECT_EQ(run_with_closed(closed), 0) << "bit n set: descriptor n came out wrong";
    }
}

}  // namespace
