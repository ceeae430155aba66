/*
 * Turns timed steps or typed keys into held buttons, and typed text into the program's input. A
 * panel tells the loop its deadline or the descriptor it watches, and acts when the loop calls it
 * back. Presses go through the button port, which writes the gpio file and then tells the outputs;
 * text goes to the program's console. With --keys, each byte first passes through a decoder that
 * keeps the held buttons and the unfinished line from one key to the next.
 */
#include "run/panel.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "run/say.h"

// The write comes first: when it fails, the outputs get a note of the error but no button event,
// so they are not told of a press that never reached the gpio file.
void button_port::hold(button_set held, double t) {
    if (!write_buttons(gpio_fd_, held)) {
        out_.note(t, std::string("cannot write gpio: ") + std::strerror(errno));
        return;
    }
    out_.note(t, "buttons held: " + button_names(held));
    out_.buttons(t, held);
}

namespace {

class scenario_panel final : public loop_part {
  public:
    scenario_panel(std::vector<button_step> steps, const panel_port& port)
        : steps_(std::move(steps)), buttons_(port.buttons) {}

    std::optional<double> deadline() const override {
        if (next_ < steps_.size()) {
            return steps_[next_].at;
        }
        return std::nullopt;
    }

    // Catches up with every step that is due, in order; `next_` moves on, and the deadline with
    // it. With steps at 1.0, 2.0 and 5.0, a first call at t = 2.3 presses two of them, both told
    // at 2.3, and the next deadline is 5.0.
    void on_time(double t) override {
        while (next_ < steps_.size() && steps_[next_].at <= t) {
            buttons_.hold(steps_[next_++].held, t);
        }
    }

  private:
    std::vector<button_step> steps_;  // in the order of their times
    std::size_t next_ = 0;
    button_port& buttons_;
};

// The terminal of --keys: each key reaches robotsim as it is typed and is not echoed (robotsim
// echoes what it passes on); Ctrl-C still interrupts. Restored when this ends.
class key_terminal {
  public:
    explicit key_terminal(int fd) : fd_(fd) {
        if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) {
            return;
        }
        termios keys = saved_;
        // Without ICANON a key arrives before Enter is typed. ISIG is left as it was, which is why
        // Ctrl-C still raises its signal.
        keys.c_lflag &= ~(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        ok_ = tcsetattr(fd, TCSANOW, &keys) == 0;
    }
    key_terminal(const key_terminal&) = delete;
    key_terminal& operator=(const key_terminal&) = delete;
    ~key_terminal() {
        // `ok_` is true only after the new settings were accepted, so nothing is restored that was
        // not changed.
        if (ok_) {
            tcsetattr(fd_, TCSANOW, &saved_);
        }
    }

    bool ok() const { return ok_; }

  private:
    int fd_;
    termios saved_{};
    bool ok_ = false;
};

// Reads what is waiting on standard input; nothing when there was nothing to read after all,
// an empty text at its end.
std::optional<std::string_view> read_stdin(char (&bytes)[4096]) {
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return std::nullopt;
    }
    // A read error other than the two above also gives an empty text, so the callers take it for
    // the end of input.
    return std::string_view(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
}

class keys_panel final : public loop_part {
  public:
    explicit keys_panel(const panel_port& port) : port_(port) {}

    // Takes the terminal; false when standard input is none.
    bool open() {
        terminal_ = std::make_unique<key_terminal>(STDIN_FILENO);
        if (!terminal_->ok()) {
            terminal_.reset();
            return false;
        }
        std::fputs(key_help, stderr);
        open_ = true;
        return true;
    }

    void watch(std::vector<int>* fds) const override {
        if (open_) {
            fds->push_back(STDIN_FILENO);
        }
    }

    void on_ready(int /*fd*/) override {
        char bytes[4096];
        const auto keys = read_stdin(bytes);
        if (!keys) {
            return;
        }
        if (keys->empty()) {
            // A descriptor at its end stays readable, so the loop would wake for it again and
            // again if it were still watched.
            open_ = false;
            port_.console.close_input();
            return;
        }
        // One read may bring several keys; each takes its full effect before the next is decoded.
        for (char key : *keys) {
            const key_effect effect = keys_.press(key);
            std::fputs(effect.echo.c_str(), stderr);
            if (effect.held) {
                port_.buttons.hold(*effect.held, port_.clock.now());
                say("held: " + button_names(*effect.held));
            }
            port_.console.type(effect.to_program);
            if (effect.end_of_input) {
                port_.console.close_input();
            }
        }
    }

    // The shell gets its terminal back as it was while robotsim is stopped.
    void on_stop() override {
        // Dropping the terminal restores its settings through the destructor; the flag lets
        // on_continue take it again only if it was held.
        raw_when_stopped_ = terminal_ != nullptr;
        terminal_.reset();
    }

    void on_continue() override {
        if (raw_when_stopped_) {
            // A new object reads the settings afresh, so what is restored later is what the
            // terminal had on continuing, not an older copy.
            terminal_ = std::make_unique<key_terminal>(STDIN_FILENO);
        }
    }

  private:
    panel_port port_;
    key_panel keys_;
    std::unique_ptr<key_terminal> terminal_;
    bool open_ = false;
    bool raw_when_stopped_ = false;
};

class stdin_relay final : public loop_part {
  public:
    explicit stdin_relay(program_console& console) : console_(console) {}

    void watch(std::vector<int>* fds) const override {
        if (open_) {
            fds->push_back(STDIN_FILENO);
        }
    }

    void on_ready(int /*fd*/) override {
        char bytes[4096];
        const auto text = read_stdin(bytes);
        if (!text) {
            return;
        }
        if (text->empty()) {
            open_ = false;
            console_.close_input();
            return;
        }
        console_.type(*text);
    }

  private:
    program_console& console_;
    bool open_ = true;
};

constexpr char ctrl_d = 0x04;
constexpr char backspace = 0x08;
constexpr char del = 0x7F;

// `held` is a copy: a, s and d flip one button in it and keep the others, while the remaining keys
// replace the whole set. The braces give decide, left, right in that order. With left held, d
// gives left and right, but x gives decide and right.
std::optional<button_set> buttons_for(char key, button_set held) {
    switch (key) {
        case 'a':
            held.left = !held.left;
            return held;
        case 's':
            held.decide = !held.decide;
            return held;
        case 'd':
            held.right = !held.right;
            return held;
        case 'w':
            return button_set{true, false, false};
        case 'x':
            return button_set{true, false, true};
        case 'e':
            return button_set{true, true, false};
        case 'q':
            return button_set{true, true, true};
        case ' ':
            return button_set{};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::unique_ptr<loop_part> make_scenario_panel(std::vector<button_step> steps,
                                               const panel_port& port) {
    return std::make_unique<scenario_panel>(std::move(steps), port);
}

std::unique_ptr<loop_part> open_keys_panel(const panel_port& port) {
    auto keys = std::make_unique<keys_panel>(port);
    if (!keys->open()) {
        return nullptr;
    }
    return keys;
}

std::unique_ptr<loop_part> make_stdin_relay(program_console& console) {
    return std::make_unique<stdin_relay>(console);
}

const char* const key_help =
    "keys: a/s/d press or release left/decide/right; w decide, x decide+right, e decide+left,\n"
    "      q all three, space releases all; digits, '-' and Enter answer the prompts;\n"
    "      Ctrl-D ends the program's input, Ctrl-C stops it.\n";

// The echoes are built as strings rather than assigned from literals: at -O3, GCC 12 warns
// falsely (-Wrestrict) about the assignment from a literal.
key_effect key_panel::press(char key) {
    // Typing 1, 2, Backspace, 3 and Enter sends "13" and a line end. A key that fits no branch
    // gives an empty effect.
    key_effect effect;
    if (const auto held = buttons_for(key, held_)) {
        held_ = *held;
        effect.held = held_;
    } else if ((key >= '0' && key <= '9') || key == '-') {
        line_ += key;
        effect.echo = std::string(1, key);
    } else if ((key == backspace || key == del) && !line_.empty()) {
        // With an empty line this branch is not taken, so the echo cannot wipe what stands before
        // the typed text.
        line_.pop_back();
        effect.echo = std::string("\b \b");
    } else if (key == '\n' || key == '\r') {
        effect.to_program = line_ + "\n";
        effect.echo = std::string("\n");
        line_.clear();
    } else if (key == ctrl_d) {
        // The unfinished line goes out without a line end; keys_panel types it before it closes
        // the input.
        effect.to_program = line_;
        effect.end_of_input = true;
        line_.clear();
    }
    return effect;
}
