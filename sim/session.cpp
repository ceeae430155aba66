#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "child.h"
#include "frame_reader.h"
#include "keys.h"
#include "live_page.h"
#include "pty.h"
#include "sim_dir.h"
#include "svg.h"
#include "terminal.h"
#include "trace.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t chunk = 4096;
constexpr std::size_t longest_line = 4096;

void say(const std::string& text) {
    std::fprintf(stderr, "robotsim: %s\n", text.c_str());
}

// Writes all of it, or as much as the reader takes; a reader that went away is not an error
// of the run.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string program_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A reply made, waiting for its time to go out.
struct pending_reply {
    double due;
    std::vector<std::uint8_t> noise;
    arduino_frame frame;
    std::string meaning;
};

class session {
  public:
    explicit session(const sim_options& options)
        : options_(options),
          controller_(options.controller,
                      [this](double t, const std::string& text) { note(t, text); }),
          faults_(options.faults) {}

    session_end run();

  private:
    bool set_up();
    double now() const { return std::chrono::duration<double>(steady::now() - start_).count(); }
    std::optional<double> next_deadline() const;
    int poll_timeout_ms() const;
    void on_timers();
    void on_signal();
    void on_wire();
    bool on_output();  // false when nothing more is waiting
    void on_input();
    void on_orders();
    void show(double t);
    bool moving(double t) const;
    void record(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                std::string_view meaning);
    void note(double t, std::string_view text);
    void typed(std::string_view bytes);
    void stay_for_the_page();
    void pass_on(int sig);
    void suspend();
    void take(const wire_event& event, double t);
    void answer(int query_code, arduino_message reply, double t);
    void send(const pending_reply& reply, double t);
    void press(button_set held, double t);
    void unplug(double t);
    void close_input();
    void finish();

    const sim_options& options_;
    trace_log trace_;
    controller controller_;
    reply_faults faults_;
    frame_reader reader_;
    pty_pair pty_;
    std::unique_ptr<sim_dir> dir_;
    std::unique_ptr<key_terminal> terminal_;
    key_panel keys_;
    std::unique_ptr<live_page> page_;
    child_process child_;
    int signals_ = -1;
    steady::time_point start_;
    std::vector<pending_reply> late_;
    std::size_t next_step_ = 0;
    bool unplugged_ = false;
    bool input_open_ = false;  // robotsim reads its standard input for the program
    std::string line_;
    std::string typed_;  // a line typed at robotsim's terminal, until its newline
    std::optional<int> status_;
};

bool session::set_up() {
    if (!options_.trace_file.empty()) {
        std::FILE* out = std::fopen(options_.trace_file.c_str(), "we");
        if (out == nullptr) {
            say("cannot write the trace " + options_.trace_file + ": " + std::strerror(errno));
            return false;
        }
        trace_.attach(out);
    }
    if (!open_pty(&pty_)) {
        say(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
        return false;
    }
    dir_ = std::make_unique<sim_dir>(pty_.slave_path);
    if (!dir_->ok()) {
        say(dir_->error());
        return false;
    }
    if (options_.keys) {
        terminal_ = std::make_unique<key_terminal>(STDIN_FILENO);
        if (!terminal_->ok()) {
            say("--keys needs a terminal on standard input");
            return false;
        }
        std::fputs(key_help, stderr);
    }
    // Out of the terminal's foreground group the program cannot read the terminal: robotsim
    // reads it and passes each line on.
    input_open_ = options_.keys || isatty(STDIN_FILENO);

    // A signal ignored by whoever started robotsim (nohup, a script's background job) is left
    // ignored, for the program as well.
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            sigaddset(&caught, sig);
        }
    }
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    signals_ = signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
        say(std::string("cannot watch signals: ") + std::strerror(errno));
        return false;
    }
    if (options_.view) {
        page_ = std::make_unique<live_page>(program_name(options_.command.front()));
        std::string error;
        if (!page_->start(options_.port, &error)) {
            say("--view: " + error);
            return false;
        }
        page_->input_open(true);
        say("the page: " + page_->address());
    }
    return true;
}

session_end session::run() {
    session_end end;
    if (!set_up()) {
        return end;
    }
    start_ = steady::now();
    if (!start_program(options_.command, dir_->path(), input_open_ || page_, &child_)) {
        end.start_error = errno;
        return end;
    }
    end.started = true;
    note(0, "started " + options_.command.front() + " with ROBOT_SIM_DIR=" + dir_->path());
    while (!status_) {
        pollfd fds[] = {{signals_, POLLIN, 0},
                        {pty_.master, POLLIN, 0},
                        {child_.output, POLLIN, 0},
                        {input_open_ ? STDIN_FILENO : -1, POLLIN, 0},  // -1: not watched
                        {page_ ? page_->orders_fd() : -1, POLLIN, 0}};
        if (poll(fds, std::size(fds), poll_timeout_ms()) < 0 && errno != EINTR) {
            say(std::string("cannot wait for events: ") + std::strerror(errno));
            kill(child_.pid, SIGKILL);
            int status = 0;
            waitpid(child_.pid, &status, 0);
            status_ = status;
            break;
        }
        on_timers();
        if (fds[1].revents != 0) {
            on_wire();
        }
        if (fds[2].revents != 0) {
            on_output();
        }
        if (fds[3].revents != 0) {
            on_input();
        }
        if (fds[4].revents != 0) {
            on_orders();
        }
        if (fds[0].revents != 0) {
            on_signal();
        }
        show(now());
    }
    finish();
    stay_for_the_page();
    end.wait_status = *status_;
    return end;
}

std::optional<double> session::next_deadline() const {
    std::optional<double> next = controller_.next_deadline();
    const auto consider = [&next](double t) { next = std::min(next.value_or(t), t); };
    if (next_step_ < options_.buttons.size()) {
        consider(options_.buttons[next_step_].at);
    }
    if (options_.unplug_at && !unplugged_) {
        consider(*options_.unplug_at);
    }
    for (const pending_reply& reply : late_) {
        consider(reply.due);
    }
    if (page_) {
        if (const auto picture = page_->next_picture(moving(now()))) {
            consider(*picture);
        }
    }
    return next;
}

int session::poll_timeout_ms() const {
    const std::optional<double> next = next_deadline();
    if (!next) {
        return -1;
    }
    const double wait_ms = std::ceil((*next - now()) * 1000.0);
    return static_cast<int>(std::clamp(wait_ms, 0.0, 60000.0));
}

void session::on_timers() {
    const double t = now();
    controller_.tick(t);
    while (next_step_ < options_.buttons.size() && options_.buttons[next_step_].at <= t) {
        press(options_.buttons[next_step_++].held, t);
    }
    if (options_.unplug_at && !unplugged_ && *options_.unplug_at <= t) {
        unplug(t);
    }
    std::stable_sort(late_.begin(), late_.end(),
                     [](const pending_reply& a, const pending_reply& b) { return a.due < b.due; });
    while (!late_.empty() && late_.front().due <= t) {
        send(late_.front(), t);
        late_.erase(late_.begin());
    }
}

void session::on_signal() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGTSTP) {
            suspend();
        } else if (sig != SIGCHLD) {
            pass_on(sig);
        }
    }
    int status = 0;
    if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        status_ = status;
    }
}

// Once for each signal robotsim gets, however it was sent: the program, in a group of its own, got
// none of them itself. It stops its own way; robotsim ends with it.
void session::pass_on(int sig) {
    kill(child_.pid, sig);
    note(now(), std::string("passed on ") + strsignal(sig));
}

// Ctrl-Z stops the program with robotsim, and `fg` goes on with both.
void session::suspend() {
    note(now(), "stopped");
    kill(child_.pid, SIGSTOP);
    const bool keys = terminal_ != nullptr;
    terminal_.reset();  // the shell gets its terminal back as it was
    raise(SIGSTOP);
    if (keys) {
        terminal_ = std::make_unique<key_terminal>(STDIN_FILENO);
    }
    kill(child_.pid, SIGCONT);
    note(now(), "continued");
}

void session::on_wire() {
    std::uint8_t bytes[chunk];
    while (pty_.master >= 0) {
        const ssize_t n = read(pty_.master, bytes, sizeof bytes);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                note(now(), std::string("wire read failed: ") + std::strerror(errno));
                unplug(now());
            }
            return;
        }
        const double t = now();
        for (const wire_event& event : reader_.feed({bytes, static_cast<std::size_t>(n)})) {
            take(event, t);
        }
    }
}

void session::take(const wire_event& event, double t) {
    record(t, from_program, event.bytes, describe_incoming(event));
    if (event.what != wire_event::kind::frame) {
        return;
    }
    arduino_frame frame{};
    std::copy(event.bytes.begin(), event.bytes.end(), frame.begin());
    const arduino_message request = arduino_decode2(arduino_decode1(frame));
    if (const auto reply = controller_.receive(request, t)) {
        answer(request.code, *reply, t);
    }
}

void session::answer(int query_code, arduino_message reply, double t) {
    if (page_ && query_code == code::battery) {
        page_->battery(t, reply.arg1 / 100.0, reply.arg2 / 100.0);
    }
    const reply_plan plan = faults_.plan(t);
    pending_reply out{plan.due, plan.noise, arduino_encode1(arduino_encode2(reply)),
                      describe_reply(query_code, reply)};
    if (plan.dropped) {
        record(t, from_controller, out.frame, "dropped: " + out.meaning);
    } else if (plan.due > t) {
        char late[48];
        std::snprintf(late, sizeof late, " (late by %d ms)", options_.faults.late_ms);
        out.meaning += late;
        late_.push_back(std::move(out));
    } else {
        send(out, t);
    }
}

void session::send(const pending_reply& reply, double t) {
    if (unplugged_) {
        record(t, from_controller, reply.frame, "not sent, unplugged: " + reply.meaning);
        return;
    }
    std::vector<std::uint8_t> bytes = reply.noise;
    bytes.insert(bytes.end(), reply.frame.begin(), reply.frame.end());
    if (!reply.noise.empty()) {
        record(t, from_controller, reply.noise, "noise without a start mark");
    }
    record(t, from_controller, reply.frame, reply.meaning);
    if (write(pty_.master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        note(t, "the reply did not fit into the pseudo-terminal");
    }
}

bool session::on_output() {
    char bytes[chunk];
    const ssize_t n = read(child_.output, bytes, sizeof bytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (n <= 0) {
        close(child_.output);
        child_.output = -1;
        return false;
    }
    write_all(STDOUT_FILENO, bytes, static_cast<std::size_t>(n));
    for (char c : std::string_view(bytes, static_cast<std::size_t>(n))) {
        if (c != '\n') {
            if (line_.size() < longest_line) {
                line_ += c;
            }
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        if (page_) {
            page_->program_line(line_);
        }
        if (line_ == "End") {
            note(now(), "the program printed End");
            controller_.course_ended(now());
        }
        line_.clear();
    }
    return true;
}

void session::on_input() {
    char bytes[chunk];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        input_open_ = false;
        close_input();
        return;
    }
    if (!options_.keys) {
        if (child_.input >= 0) {
            write_all(child_.input, bytes, static_cast<std::size_t>(n));
            typed({bytes, static_cast<std::size_t>(n)});
        }
        return;
    }
    for (char key : std::string_view(bytes, static_cast<std::size_t>(n))) {
        const key_effect effect = keys_.press(key);
        std::fputs(effect.echo.c_str(), stderr);
        if (effect.held) {
            press(*effect.held, now());
            say("held: " + button_names(*effect.held));
        }
        if (!effect.to_program.empty() && child_.input >= 0) {
            write_all(child_.input, effect.to_program.data(), effect.to_program.size());
            typed(effect.to_program);
        }
        if (effect.end_of_input) {
            close_input();
        }
    }
}

void session::press(button_set held, double t) {
    if (!write_buttons(dir_->gpio_fd(), held)) {
        note(t, std::string("cannot write gpio: ") + std::strerror(errno));
        return;
    }
    note(t, "buttons held: " + button_names(held));
    if (page_) {
        page_->buttons(held);
    }
}

void session::unplug(double t) {
    unplugged_ = true;
    close_pty(&pty_);
    dir_->unplug();
    note(t, "unplugged: the pseudo-terminal is gone and ttyACM0 removed");
}

void session::close_input() {
    if (child_.input >= 0) {
        close(child_.input);
        child_.input = -1;
        if (page_) {
            page_->input_open(false);
        }
    }
}

void session::record(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                     std::string_view meaning) {
    trace_.bytes(t, who, bytes, meaning);
    if (page_) {
        page_->frame(t, who, bytes, meaning);
    }
}

void session::note(double t, std::string_view text) {
    record(t, from_simulator, {}, text);
}

void session::on_orders() {
    for (const page_order& order : page_->take_orders()) {
        switch (order.what) {
            case page_order::kind::buttons:
                press(order.held, now());
                break;
            case page_order::kind::line:
                if (child_.input >= 0) {
                    const std::string line = order.text + "\n";
                    write_all(child_.input, line.data(), line.size());
                    page_->typed_line(order.text);
                }
                break;
            case page_order::kind::end_input:
                close_input();
                break;
        }
    }
}

// Lines typed at robotsim's terminal, for the page's console.
void session::typed(std::string_view bytes) {
    if (!page_) {
        return;
    }
    for (char c : bytes) {
        if (c != '\n') {
            if (typed_.size() < longest_line) {
                typed_ += c;
            }
            continue;
        }
        page_->typed_line(typed_);
        typed_.clear();
    }
}

bool session::moving(double t) const {
    const pose now = controller_.pose_at(t);
    const pose& last = controller_.path().where();
    return now.x != last.x || now.y != last.y || now.heading != last.heading;
}

// The picture as it stands, with the robot where it is by now.
void session::show(double t) {
    const bool on_the_move = moving(t);
    if (!page_ || !page_->picture_due(t, on_the_move)) {
        return;
    }
    robot_path so_far = controller_.path();
    if (on_the_move) {
        so_far.move(controller_.pose_at(t), t);
    }
    page_->picture(
        t, render_svg(so_far, {program_name(options_.command.front()), controller_.motions()}));
}

// After the program the page stays, until robotsim gets a signal to end.
void session::stay_for_the_page() {
    if (!page_) {
        return;
    }
    say("the program has ended; the page stays at " + page_->address() +
        " until robotsim is ended (Ctrl-C)");
    while (true) {
        pollfd fds[] = {{signals_, POLLIN, 0}, {page_->orders_fd(), POLLIN, 0}};
        if (poll(fds, std::size(fds), -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            page_->take_orders();  // nobody left to take them
        }
        signalfd_siginfo info{};
        while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGTSTP) {
                raise(SIGSTOP);
            } else if (info.ssi_signo != SIGCHLD) {
                return;
            }
        }
    }
}

void session::finish() {
    // What the program wrote before it ended is still waiting in the pipe and the terminal.
    on_wire();
    if (child_.output >= 0) {
        fcntl(child_.output, F_SETFL, O_NONBLOCK);
        while (on_output()) {
        }
    }
    const double t = now();
    if (const auto cut = reader_.finish()) {
        take(*cut, t);
    }
    controller_.finish(t);
    const int status = *status_;
    note(t, WIFSIGNALED(status)
                ? std::string("the program was killed by ") + strsignal(WTERMSIG(status))
                : "the program ended with exit status " + std::to_string(WEXITSTATUS(status)));
    close_input();
    if (child_.output >= 0) {
        close(child_.output);
    }
    terminal_.reset();
    if (page_) {
        page_->picture(t, render_svg(controller_.path(), {program_name(options_.command.front()),
                                                          controller_.motions()}));
        page_->ended(t, status);
    }
    const std::string svg_file = options_.svg_file.empty()
                                     ? "robotsim-" + program_name(options_.command.front()) + ".svg"
                                     : options_.svg_file;
    const std::string picture = render_svg(
        controller_.path(), {program_name(options_.command.front()), controller_.motions()});
    std::FILE* out = std::fopen(svg_file.c_str(), "we");
    bool written = out != nullptr && std::fputs(picture.c_str(), out) >= 0;
    written = out != nullptr && std::fclose(out) == 0 && written;
    if (written) {
        say("picture of the run: " + svg_file);
    } else {
        say("cannot write the picture " + svg_file + ": " + std::strerror(errno));
    }
    close_pty(&pty_);
}

}  // namespace

session_end run_session(const sim_options& options) {
    return session(options).run();
}
