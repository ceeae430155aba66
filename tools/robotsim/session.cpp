#include "session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "parts.h"
#include "run/child.h"
#include "run/console.h"
#include "run/controller_part.h"
#include "run/loop.h"
#include "run/output.h"
#include "run/panel.h"
#include "run/pty.h"
#include "run/say.h"
#include "run/signals.h"
#include "run/sim_dir.h"
#include "run/virtual_clock.h"
#include "run/wire.h"

namespace {

std::string describe_end(int wait_status) {
    return WIFSIGNALED(wait_status)
               ? std::string("the program was killed by ") + strsignal(WTERMSIG(wait_status))
               : "the program ended with exit status " + std::to_string(WEXITSTATUS(wait_status));
}

class session {
  public:
    explicit session(const robotsim_options& options) : options_(options) {}

    session_end run();

  private:
    bool set_up();
    void finish();

    const robotsim_options& options_;
    sim_clock clock_;
    output_list outputs_;
    child_process child_;
    program_console console_{child_, clock_};
    event_loop loop_{clock_};
    signal_relay signals_{loop_, outputs_, clock_};
    std::unique_ptr<sim_dir> dir_;
    std::unique_ptr<wire_link> wire_;
    std::unique_ptr<virtual_clock> virtual_time_;  // --virtual-time: it drives the loop
    std::unique_ptr<controller_part> controller_;
    std::unique_ptr<button_port> buttons_;
    std::vector<std::unique_ptr<loop_part>> panels_;
};

bool session::set_up() {
    pty_pair pty;
    if (!open_pty(&pty)) {
        say(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
        return false;
    }
    dir_ = std::make_unique<sim_dir>(pty.slave_path);
    wire_ = std::make_unique<wire_link>(std::move(pty), *dir_, options_, outputs_, clock_);
    if (!dir_->ok()) {
        say(dir_->error());
        return false;
    }
    if (options_.virtual_time) {
        virtual_time_ = std::make_unique<virtual_clock>(clock_, *wire_, outputs_);
        if (!virtual_time_->open(dir_->path())) {
            return false;
        }
    }
    buttons_ = std::make_unique<button_port>(dir_->gpio_fd(), outputs_);
    if (!add_parts(options_, {*buttons_, console_, clock_}, &outputs_, &panels_)) {
        return false;
    }
    if (!signals_.open()) {
        say(std::string("cannot watch signals: ") + std::strerror(errno));
        return false;
    }
    controller_ =
        make_controller(options_,
                        {[this](const arduino_frame& reply, double t) { wire_->reply(reply, t); },
                         [this](double t, const std::string& text) { outputs_.note(t, text); }},
                        clock_);
    if (!controller_) {
        return false;
    }
    wire_->connect(*controller_);
    console_.on_line([this](double t, std::string_view line) {
        outputs_.console_line(t, line);
        if (line == "End") {
            outputs_.note(t, "the program printed End");
            controller_->course_ended(t);
        }
    });
    // Served in this order after every wait: what is due, then what is ready.
    loop_.add(*controller_);
    for (const auto& panel : panels_) {
        loop_.add(*panel);
    }
    loop_.add(*wire_);
    if (virtual_time_) {
        loop_.add(*virtual_time_);
    }
    loop_.add(console_);
    for (const auto& output : outputs_.members()) {
        loop_.add(*output);
    }
    loop_.add(signals_);
    return true;
}

session_end session::run() {
    session_end end;
    if (!set_up()) {
        return end;
    }
    clock_.start();
    if (!start_program(options_.command, dir_->path(), program_input_through_robotsim(options_),
                       &child_)) {
        end.start_error = errno;
        return end;
    }
    signals_.follow(child_.pid);
    if (virtual_time_) {
        virtual_time_->follow(child_.pid, signals_.program_status());
    }
    end.started = true;
    // In virtual time without the folder, whose name is fresh for every run: the trace of a run
    // then repeats byte for byte.
    outputs_.note(0,
                  "started " + options_.command.front() +
                      (virtual_time_ ? " in virtual time" : " with ROBOT_SIM_DIR=" + dir_->path()));
    while (!signals_.program_status()) {
        if (!(virtual_time_ ? virtual_time_->step(loop_) : loop_.wait())) {
            say(std::string("cannot wait for events: ") + std::strerror(errno));
            signals_.kill_program();
            break;
        }
        if (virtual_time_ && virtual_time_->refused()) {
            signals_.kill_program();
            break;
        }
        const double t = clock_.now();
        outputs_.update(t, controller_->snapshot(t));
    }
    finish();
    // Only a program that ended by itself leaves robotsim with its page: a signal that ended the
    // program was meant for robotsim as well.
    if (outputs_.stays() && !signals_.told_to_end()) {
        say("the program has ended; the page stays until robotsim is ended (Ctrl-C)");
        signals_.wait_to_end();
    }
    end.wait_status = *signals_.program_status();
    return end;
}

void session::finish() {
    wire_->await_let_go();
    if (virtual_time_) {
        virtual_time_->read_rest();
    } else {
        wire_->read_rest();
    }
    console_.read_rest();
    const double t = clock_.now();
    wire_->finish(t);
    controller_->finish(t);
    const int status = *signals_.program_status();
    // The outputs hear of the end before it is told: once the trace says the program has ended,
    // the page refuses orders, where one taken in between would never be acted on.
    outputs_.ended(t, status, controller_->snapshot(t));
    outputs_.note(t, describe_end(status));
    console_.close();
    panels_.clear();  // a terminal taken for keys is given back as it was
}

}  // namespace

session_end run_session(const robotsim_options& options) {
    return session(options).run();
}
