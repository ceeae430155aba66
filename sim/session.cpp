/*
 * Runs a program against a simulated robot from start to end. After the set-up a single poll loop
 * waits for signals, serial bytes, the program's output, typed input and, with the firmware, the
 * board, and for the nearest deadline. Requests go from the pseudo-terminal through the frame
 * reader to the model or the board; replies come back through answer(), where faults may drop or
 * delay them, and send(). The loop ends once status_ holds the program's wait status, and finish()
 * then drains what is left and writes the picture.
 */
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
#include "firmware_controller.h"
#include "frame_reader.h"
#include "keys.h"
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

// "./build/drive" gives "drive"; a path without a slash is returned whole.
std::string program_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A reply made, waiting for its time to go out.
struct pending_reply {
    // In seconds since the start of the run, as now() counts them.
    double due;
    std::vector<std::uint8_t> noise;
    arduino_frame frame;
    std::string meaning;
};

// Holds everything one run needs. The callbacks given to the controllers capture `this`, so the
// object must stay where it is, and trace_ is declared before them because they write to it.
class session {
  public:
    explicit session(const sim_options& options)
        : options_(options),
          controller_(options.controller,
                      [this](double t, const std::string& text) { trace_.note(t, text); }),
          faults_(options.faults) {}

    session_end run();

  private:
    bool set_up();
    // Counts from start_, which run() sets after set_up(); times are meaningful only from then on.
    // The steady clock does not jump when the system time is changed.
    double now() const { return std::chrono::duration<double>(steady::now() - start_).count(); }
    std::optional<double> next_deadline() const;
    int poll_timeout_ms() const;
    void on_timers();
    void on_signal();
    void on_wire();
    bool on_output();  // false when nothing more is waiting
    void on_input();
    void pass_on(int sig);
    void suspend();
    void take(const wire_event& event, double t);
    void answer(const arduino_frame& frame, std::string meaning, double t);
    bool start_board();
    void on_board();
    void send(const pending_reply& reply, double t);
    void press(button_set held, double t);
    void unplug(double t);
    void close_input();
    void finish();

    // Only a reference: the options must outlive the session.
    const sim_options& options_;
    trace_log trace_;
    controller controller_;
    std::unique_ptr<firmware_controller> firmware_;  // in place of the model, with --firmware
    reply_faults faults_;
    frame_reader reader_;
    pty_pair pty_;
    std::unique_ptr<sim_dir> dir_;
    std::unique_ptr<key_terminal> terminal_;
    key_panel keys_;
    child_process child_;
    int signals_ = -1;
    steady::time_point start_;
    // Replies held back, in the order made until on_timers() sorts them by due time.
    std::vector<pending_reply> late_;
    std::size_t next_step_ = 0;
    bool unplugged_ = false;
    bool input_open_ = false;  // robotsim reads its standard input for the program
    // The program's current output line, kept between reads because a line may arrive in pieces.
    std::string line_;
    // Empty while the program runs; setting it ends the loop in run().
    std::optional<int> status_;
};

// Prepares everything that must exist before the program starts. Each failure is said here, and
// run() then returns with `started` not set.
bool session::set_up() {
    if (!options_.trace_file.empty()) {
        // The "e" closes the file on exec, so the program does not inherit the trace.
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
    // SIGCHLD has just been set to its default because, if it were ignored, the kernel would
    // discard the program's exit status and waitpid could not deliver it.
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            sigaddset(&caught, sig);
        }
    }
    // Blocked signals stay pending and are read from the signalfd; left unblocked, they would take
    // their default action and end robotsim without a picture.
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    // A write to a pipe whose reader is gone then fails with an error, which write_all takes as
    // the end, instead of killing robotsim.
    std::signal(SIGPIPE, SIG_IGN);
    signals_ = signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
        say(std::string("cannot watch signals: ") + std::strerror(errno));
        return false;
    }
    return true;
}

session_end session::run() {
    session_end end;
    if (!set_up()) {
        return end;
    }
    // The zero of the run's times; it must be set before the board starts, as start_board() passes
    // now() on.
    start_ = steady::now();
    if (!options_.firmware.empty() && !start_board()) {
        return end;
    }
    if (!start_program(options_.command, dir_->path(), input_open_, &child_)) {
        // Taken at once, before another call can change errno.
        end.start_error = errno;
        return end;
    }
    end.started = true;
    trace_.note(0, "started " + options_.command.front() + " with ROBOT_SIM_DIR=" + dir_->path());
    while (!status_) {
        // poll skips entries with a negative descriptor, so a closed source can stay in its place
        // and the indices below hold.
        pollfd fds[] = {{signals_, POLLIN, 0},
                        {pty_.master, POLLIN, 0},
                        {child_.output, POLLIN, 0},
                        {input_open_ ? STDIN_FILENO : -1, POLLIN, 0},  // -1: not watched
                        {firmware_ ? firmware_->wire() : -1, POLLIN, 0},
                        {firmware_ ? firmware_->events() : -1, POLLIN, 0}};
        if (poll(fds, std::size(fds), poll_timeout_ms()) < 0 && errno != EINTR) {
            say(std::string("cannot wait for events: ") + std::strerror(errno));
            // Without a working wait the run cannot go on. The program is killed and reaped here
            // so that status_ is set and finish() can still complete the run.
            kill(child_.pid, SIGKILL);
            int status = 0;
            waitpid(child_.pid, &status, 0);
            status_ = status;
            break;
        }
        // Due timers go first, so a press or an unplugging whose time has come takes effect before
        // the bytes of this wake are handled.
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
        if (fds[4].revents != 0 || fds[5].revents != 0) {
            on_board();
        }
        // Signals come last: what the program sent before it ended is handled in this wake before
        // its end is noticed.
        if (fds[0].revents != 0) {
            on_signal();
        }
    }
    finish();
    end.wait_status = *status_;
    return end;
}

// The earliest of the controller's deadline, the next button step, the unplugging and the delayed
// replies; no value when nothing is planned.
std::optional<double> session::next_deadline() const {
    std::optional<double> next =
        firmware_ ? firmware_->next_deadline() : controller_.next_deadline();
    // With no deadline yet, value_or(t) makes t itself the first one.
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
    return next;
}

int session::poll_timeout_ms() const {
    const std::optional<double> next = next_deadline();
    if (!next) {
        return -1;
    }
    // Rounded up, because a wait of 0.4 ms cut to 0 would have the loop spin until the time came.
    // An overdue time gives 0. The upper limit keeps the cast in range, and waking early does no
    // harm, as the wait is worked out anew.
    const double wait_ms = std::ceil((*next - now()) * 1000.0);
    return static_cast<int>(std::clamp(wait_ms, 0.0, 60000.0));
}

void session::on_timers() {
    // One reading of the clock serves the whole pass, so things due together are judged and
    // recorded at the same time.
    const double t = now();
    if (firmware_) {
        firmware_->tick(t);
    } else {
        controller_.tick(t);
    }
    while (next_step_ < options_.buttons.size() && options_.buttons[next_step_].at <= t) {
        press(options_.buttons[next_step_++].held, t);
    }
    if (options_.unplug_at && !unplugged_ && *options_.unplug_at <= t) {
        unplug(t);
    }
    // A stable sort keeps replies with equal due times in the order they were made.
    std::stable_sort(late_.begin(), late_.end(),
                     [](const pending_reply& a, const pending_reply& b) { return a.due < b.due; });
    while (!late_.empty() && late_.front().due <= t) {
        send(late_.front(), t);
        late_.erase(late_.begin());
    }
}

void session::on_signal() {
    signalfd_siginfo info{};
    // The descriptor does not block, so this empties it and stops at the first failed read.
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGTSTP) {
            suspend();
        } else if (sig != SIGCHLD) {
            pass_on(sig);
        }
    }
    int status = 0;
    // Asked after any signal, because several SIGCHLD can merge into one and not each means that
    // the program ended. WNOHANG returns at once if it still runs, and a mere stop is not reported
    // without WUNTRACED.
    if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        status_ = status;
    }
}

// Once for each signal robotsim gets, however it was sent: the program, in a group of its own, got
// none of them itself. It stops its own way; robotsim ends with it.
void session::pass_on(int sig) {
    kill(child_.pid, sig);
    trace_.note(now(), std::string("passed on ") + strsignal(sig));
}

// Ctrl-Z stops the program with robotsim, and `fg` goes on with both.
void session::suspend() {
    trace_.note(now(), "stopped");
    // The program is stopped before robotsim stops itself, since nobody would answer its requests
    // meanwhile.
    kill(child_.pid, SIGSTOP);
    const bool keys = terminal_ != nullptr;
    terminal_.reset();  // the shell gets its terminal back as it was
    // SIGTSTP is blocked here, so SIGSTOP, which cannot be blocked, does the stopping. The call
    // returns once the shell continues robotsim.
    raise(SIGSTOP);
    if (keys) {
        terminal_ = std::make_unique<key_terminal>(STDIN_FILENO);
    }
    // The program goes on only after the terminal has been taken again.
    kill(child_.pid, SIGCONT);
    trace_.note(now(), "continued");
}

// Reads until nothing is waiting. Any error other than "nothing yet" or an interruption is treated
// as the cable being pulled.
void session::on_wire() {
    std::uint8_t bytes[chunk];
    while (pty_.master >= 0) {
        const ssize_t n = read(pty_.master, bytes, sizeof bytes);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                trace_.note(now(), std::string("wire read failed: ") + std::strerror(errno));
                unplug(now());
            }
            return;
        }
        const double t = now();
        if (firmware_) {
            // The board gets the bytes exactly as they came, broken frames included; the reader's
            // events then serve the trace and tell the firmware part which request was made.
            firmware_->relay({bytes, static_cast<std::size_t>(n)}, t);
        }
        for (const wire_event& event : reader_.feed({bytes, static_cast<std::size_t>(n)})) {
            take(event, t);
        }
    }
}

// Traces what the reader found and lets whole frames through. The model answers here directly;
// with the firmware the reply comes later, through on_board().
void session::take(const wire_event& event, double t) {
    trace_.bytes(t, from_program, event.bytes, describe_incoming(event));
    if (event.what != wire_event::kind::frame) {
        return;
    }
    arduino_frame frame{};
    std::copy(event.bytes.begin(), event.bytes.end(), frame.begin());
    const arduino_message request = arduino_decode2(arduino_decode1(frame));
    if (firmware_) {
        firmware_->saw_request(request);
    } else if (const auto reply = controller_.receive(request, t)) {
        // Encoding undoes the decoding in reverse: layer 2 first, then layer 1.
        answer(arduino_encode1(arduino_encode2(*reply)), describe_reply(request.code, *reply), t);
    }
}

bool session::start_board() {
    firmware_ = std::make_unique<firmware_controller>(
        firmware_config{options_.firmware, find_avrsim(), options_.controller.battery},
        [this](double t, const std::string& text) { trace_.note(t, text); });
    std::string error;
    if (!firmware_->start(now(), &error)) {
        say(error);
        return false;
    }
    return true;
}

// The board's replies go to the program as the model's do, through the faults; what it sends
// that makes no frame goes on as it came.
void session::on_board() {
    const double t = now();
    firmware_->read_pins();
    // Replies that form a frame go through answer() and so through the faults; other bytes are
    // written out unless the cable is gone.
    for (board_reply& reply : firmware_->read_replies()) {
        if (reply.frame) {
            answer(*reply.frame, std::move(reply.meaning), t);
        } else if (!unplugged_) {
            trace_.bytes(t, from_controller, reply.bytes, reply.meaning);
            write_all(pty_.master, reinterpret_cast<const char*>(reply.bytes.data()),
                      reply.bytes.size());
        }
    }
}

void session::answer(const arduino_frame& frame, std::string meaning, double t) {
    const reply_plan plan = faults_.plan(t);
    pending_reply out{plan.due, plan.noise, frame, std::move(meaning)};
    // Tested before the delay, so a dropped reply is traced at once and never queued.
    if (plan.dropped) {
        // The frame is still recorded, so that the trace shows what the program did not get.
        trace_.bytes(t, from_controller, out.frame, "dropped: " + out.meaning);
    } else if (plan.due > t) {
        // A reply planned for 3.25 at time 3.00 waits in late_ for on_timers(); one due by now is
        // sent at once.
        char late[48];
        std::snprintf(late, sizeof late, " (late by %d ms)", options_.faults.late_ms);
        out.meaning += late;
        late_.push_back(std::move(out));
    } else {
        send(out, t);
    }
}

void session::send(const pending_reply& reply, double t) {
    // Checked at sending time, because the cable may have been pulled while a reply was waiting.
    if (unplugged_) {
        trace_.bytes(t, from_controller, reply.frame, "not sent, unplugged: " + reply.meaning);
        return;
    }
    std::vector<std::uint8_t> bytes = reply.noise;
    // Noise and frame go out in one write, the noise in front, so the program finds it where it
    // expects a reply to begin.
    bytes.insert(bytes.end(), reply.frame.begin(), reply.frame.end());
    if (!reply.noise.empty()) {
        trace_.bytes(t, from_controller, reply.noise, "noise without a start mark");
    }
    trace_.bytes(t, from_controller, reply.frame, reply.meaning);
    // A short or failed write is noted and not repeated.
    if (write(pty_.master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        trace_.note(t, "the reply did not fit into the pseudo-terminal");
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
        // The -1 takes the pipe out of the poll and tells finish() that nothing is left to read.
        child_.output = -1;
        return false;
    }
    // The output is passed on unaltered before it is looked at line by line.
    write_all(STDOUT_FILENO, bytes, static_cast<std::size_t>(n));
    for (char c : std::string_view(bytes, static_cast<std::size_t>(n))) {
        if (c != '\n') {
            // What exceeds the limit is left out of line_ only, so a program that never ends its
            // line cannot make it grow without bound.
            if (line_.size() < longest_line) {
                line_ += c;
            }
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        // The whole line must match, after a carriage return is removed: "End\r\n" counts, "The
        // End" does not.
        if (line_ == "End") {
            trace_.note(now(), "the program printed End");
            if (firmware_) {
                firmware_->course_ended(now());
            } else {
                controller_.course_ended(now());
            }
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
        // No longer watched, as a descriptor at its end would wake poll at once each time.
        input_open_ = false;
        close_input();
        return;
    }
    if (!options_.keys) {
        // The input may already be closed while robotsim still reads the terminal; such bytes are
        // dropped.
        if (child_.input >= 0) {
            write_all(child_.input, bytes, static_cast<std::size_t>(n));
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
        }
        // After the text, so that the unfinished line Ctrl-D hands over is written before the pipe
        // closes. input_open_ stays set, so the keys still work the buttons.
        if (effect.end_of_input) {
            close_input();
        }
    }
}

void session::press(button_set held, double t) {
    if (!write_buttons(dir_->gpio_fd(), held)) {
        trace_.note(t, std::string("cannot write gpio: ") + std::strerror(errno));
        return;
    }
    trace_.note(t, "buttons held: " + button_names(held));
}

void session::unplug(double t) {
    // Set first of all: it keeps on_timers() from unplugging again and makes send() record replies
    // instead of writing them.
    unplugged_ = true;
    close_pty(&pty_);
    dir_->unplug();
    trace_.note(t, "unplugged: the pseudo-terminal is gone and ttyACM0 removed");
}

void session::close_input() {
    // May be called repeatedly; the -1 marks the pipe as closed, and the program reads end of
    // input once its buffered bytes are used up.
    if (child_.input >= 0) {
        close(child_.input);
        child_.input = -1;
    }
}

// Completes the run in a fixed order: remaining bytes and output first, as they may still change
// the course, then the controller's end, and the picture after that.
void session::finish() {
    // What the program wrote before it ended is still waiting in the pipe and the terminal.
    on_wire();
    if (child_.output >= 0) {
        // Another process that the program started may still hold the pipe open; a blocking read
        // would then wait for it.
        fcntl(child_.output, F_SETFL, O_NONBLOCK);
        while (on_output()) {
        }
    }
    const double t = now();
    // Bytes of a frame cut short by the program's end are recorded too.
    if (const auto cut = reader_.finish()) {
        take(*cut, t);
    }
    if (firmware_) {
        firmware_->finish(t);
    } else {
        controller_.finish(t);
    }
    const int status = *status_;
    trace_.note(t,
                WIFSIGNALED(status)
                    ? std::string("the program was killed by ") + strsignal(WTERMSIG(status))
                    : "the program ended with exit status " + std::to_string(WEXITSTATUS(status)));
    close_input();
    if (child_.output >= 0) {
        close(child_.output);
    }
    // Gives the terminal back before the closing messages are printed.
    terminal_.reset();
    // Without a name given, "./build/drive" leads to "robotsim-drive.svg" in the current
    // directory.
    const std::string svg_file = options_.svg_file.empty()
                                     ? "robotsim-" + program_name(options_.command.front()) + ".svg"
                                     : options_.svg_file;
    const std::string picture =
        render_svg(firmware_ ? firmware_->path() : controller_.path(),
                   {program_name(options_.command.front()),
                    firmware_ ? firmware_->motions() : controller_.motions()});
    std::FILE* out = std::fopen(svg_file.c_str(), "we");
    bool written = out != nullptr && std::fputs(picture.c_str(), out) >= 0;
    // fclose stands before `written`, so the file is closed even after a failed fputs. Its result
    // counts as well, because buffered data may fail to reach the disk only then.
    written = out != nullptr && std::fclose(out) == 0 && written;
    if (written) {
        say("picture of the run: " + svg_file);
    } else {
        say("cannot write the picture " + svg_file + ": " + std::strerror(errno));
    }
    close_pty(&pty_);
}

}  // namespace

// The temporary session lives until run() has returned, and the caller's options outlive it.
session_end run_session(const sim_options& options) {
    return session(options).run();
}
