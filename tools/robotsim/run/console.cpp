/*
 * Relays bytes between the program's pipes and robotsim's own streams, and cuts the printed ones
 * into lines for the hooks. The loop polls the output pipe and each readiness leads to one read;
 * whatever is left makes the pipe ready again at the next wait. A descriptor set to -1 in the
 * shared child_process marks a closed side, which the other methods test.
 */
#include "run/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t chunk = 4096;

}  // namespace

// A short write goes on from where it stopped. Only EPIPE gives false; another error drops the
// rest and still gives true.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return !(n < 0 && errno == EPIPE);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void program_console::type(std::string_view text) {
    if (child_.input >= 0) {
        write_all(child_.input, text.data(), text.size());
    }
}

void program_console::close_input() {
    if (child_.input >= 0) {
        ::close(child_.input);
        child_.input = -1;
    }
}

void program_console::read_rest() {
    if (child_.output >= 0) {
        // Without this, read would wait on an empty pipe for as long as another process held its
        // write end open.
        fcntl(child_.output, F_SETFL, O_NONBLOCK);
        while (read_some()) {
        }
    }
}

void program_console::close() {
    close_input();
    if (child_.output >= 0) {
        ::close(child_.output);
        child_.output = -1;
    }
}

void program_console::watch(std::vector<int>* fds) const {
    if (child_.output >= 0) {
        fds->push_back(child_.output);
    }
}

void program_console::on_ready(int /*fd*/) {
    read_some();
}

bool program_console::read_some() {
    char bytes[chunk];
    const ssize_t n = read(child_.output, bytes, sizeof bytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    // Once closed, the pipe is no longer watched; a hung-up one would wake every wait at once.
    if (n <= 0) {
        ::close(child_.output);
        child_.output = -1;
        return false;
    }
    const bool passed_on = write_all(STDOUT_FILENO, bytes, static_cast<std::size_t>(n));
    for (char c : std::string_view(bytes, static_cast<std::size_t>(n))) {
        if (c != '\n') {
            // Of a 5000-byte line the hooks get the first 4096 bytes.
            if (line_.size() < longest_line) {
                line_ += c;
            }
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        take_line(clock_.now());
        line_.clear();
    }
    if (!passed_on) {
        // Whoever read our output has gone (`robotsim ... | head -3`): the program is to find
        // that out at its next print, as it would without robotsim between, rather than go on
        // printing into a pipe that robotsim keeps emptying.
        ::close(child_.output);
        child_.output = -1;
        return false;
    }
    return true;
}

void program_console::take_line(double t) {
    for (const line_hook& hook : hooks_) {
        hook(t, line_);
    }
}
