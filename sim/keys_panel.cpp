/*
 * Reads key bytes from standard input, runs each through the key_panel and carries out the effect:
 * echo, buttons, text for the program, end of input. The terminal is held by a key_terminal
 * object, so creating it takes the terminal and destroying it gives it back, also around a stop.
 */
#include "keys_panel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "say.h"

bool keys_panel::open() {
    terminal_ = std::make_unique<key_terminal>(STDIN_FILENO);
    if (!terminal_->ok()) {
        terminal_.reset();
        return false;
    }
    std::fputs(key_help, stderr);
    open_ = true;
    return true;
}

void keys_panel::watch(std::vector<int>* fds) const {
    if (open_) {
        fds->push_back(STDIN_FILENO);
    }
}

void keys_panel::on_stop() {
    // Remembered so that on_continue takes the terminal again only if this panel had it before the
    // stop.
    raw_when_stopped_ = terminal_ != nullptr;
    terminal_.reset();
}

void keys_panel::on_continue() {
    if (raw_when_stopped_) {
        terminal_ = std::make_unique<key_terminal>(STDIN_FILENO);
    }
}

void keys_panel::on_ready(int /*fd*/) {
    char bytes[4096];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // End of input or a read error ends the watching too; a descriptor at its end would otherwise
    // wake the loop again and again.
    if (n <= 0) {
        open_ = false;
        port_.console.close_input();
        return;
    }
    // One read can bring several keys, for example pasted text, and they take effect in the order
    // typed.
    for (char key : std::string_view(bytes, static_cast<std::size_t>(n))) {
        const key_effect effect = keys_.press(key);
        std::fputs(effect.echo.c_str(), stderr);
        if (effect.held) {
            port_.buttons.hold(*effect.held, port_.clock.now());
            say("held: " + button_names(*effect.held));
        }
        port_.console.type(effect.to_program);
        // Closing comes after type(), so the unfinished line that Ctrl-D hands over still gets
        // through. open_ stays true: the keys go on holding buttons.
        if (effect.end_of_input) {
            port_.console.close_input();
        }
    }
}
