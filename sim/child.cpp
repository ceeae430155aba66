/*
 * Starts another program with its standard output, and on request its standard input, joined to
 * pipes whose near ends the caller receives. The pipes come first, then the signal settings and
 * file actions, then the environment and the argument list. After the spawn the child's ends are
 * closed here, and a failure is reported as false with the reason in errno.
 */
#include "child.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

extern char** environ;

namespace {

// Posix_spawn's attributes and file actions, released whatever way the start goes.
struct spawn_setup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    spawn_setup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Close may overwrite errno, and the caller still has to report why pipe2 failed.
void close_pair(int fds[2]) {
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
}

}  // namespace

bool start_program(const std::vector<std::string>& command, const std::string& sim_dir,
                   bool own_input, child_process* child) {
    int output[2] = {-1, -1};
    int input[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0) {
        return false;
    }
    // Close-on-exec keeps the original descriptors out of the program; the dup2 copies lack the
    // flag and stay open. A child holding the write end of its own input would never see it end.
    if (own_input && pipe2(input, O_CLOEXEC) != 0) {
        close_pair(output);
        return false;
    }
    spawn_setup setup;
    // robotsim blocks and catches signals for its loop; the program starts with the defaults.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_adddup2(&setup.actions, output[1], STDOUT_FILENO);
    if (own_input) {
        posix_spawn_file_actions_adddup2(&setup.actions, input[0], STDIN_FILENO);
    }
    setenv("ROBOT_SIM_DIR", sim_dir.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int error =
        posix_spawnp(&child->pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    // While this copy of the write end is open, a reader of the output gets no end of file, even
    // after the child exits.
    close(output[1]);
    if (own_input) {
        close(input[0]);
    }
    if (error != 0) {
        close(output[0]);
        if (own_input) {
            close(input[1]);
        }
        // The spawn returns its error instead of setting errno; it is stored after the closes,
        // which could change errno.
        errno = error;
        return false;
    }
    child->output = output[0];
    child->input = own_input ? input[1] : -1;
    return true;
}
