/*
 * Hands whatever standard input has ready to the console until input ends.
 */
#include "stdin_relay.h"

#include <unistd.h>

#include <cerrno>

void stdin_relay::watch(std::vector<int>* fds) const {
    if (open_) {
        fds->push_back(STDIN_FILENO);
    }
}

void stdin_relay::on_ready(int /*fd*/) {
    char bytes[4096];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // A descriptor at its end stays readable, so watch() must stop listing it.
    if (n <= 0) {
        open_ = false;
        console_.close_input();
        return;
    }
    console_.type({bytes, static_cast<std::size_t>(n)});
}
