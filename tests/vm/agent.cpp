// The hands of the host inside the emulated robot: runs as the machine's last process once the
// .deb is installed, holds the GPIO simulator's chip that stands for the Raspberry Pi's header,
// and carries out the orders that come over the machine's control port (a virtio serial port),
// one a line:
//
//   run PROGRAM     PROGRAM (an installed path) on a terminal of its own, as from a login shell:
//                   the buttons pulled down first, so that only the program's own pull-up bias
//                   makes them read released; its output comes back as "out LINE" lines and its
//                   end as "exit STATUS" or "killed SIGNAL"
//   type TEXT       TEXT and a newline typed on the program's terminal
//   press BUTTONS   the buttons held from now: "none", "all", or names joined by '+'
//                   (decide, left, right); a held button is pulled to ground, a released one up
//   intr            Ctrl-C typed on the program's terminal
//   hangup          the program's terminal closed, as when its window is
//   signal N        signal N sent to the program
//   shell COMMAND   COMMAND run by sh, its output as "out" lines and then its "exit STATUS"
//   poweroff        the machine turned off
//
// What it says goes out only while the host listens: a line the port cannot take is dropped.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/gpio_pins.h"
#include "tests/gpiosim/sim_chips.h"

namespace {

// The header of a Raspberry Pi 4: its label, as the robot build looks for it, and its 58 lines.
constexpr const char* header_label = "pinctrl-bcm2711";
constexpr unsigned header_lines = 58;
constexpr const char* control_port_name = "robot.control";

struct button {
    const char* name;
    unsigned pin;
};
constexpr button buttons[] = {
    {"decide", protocol::decide_pin}, {"left", protocol::left_pin}, {"right", protocol::right_pin}};

std::string control_port_path() {
    const std::string classes = "/sys/class/virtio-ports";
    DIR* dir = opendir(classes.c_str());
    std::string found;
    while (dir != nullptr && found.empty()) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::ifstream name_file(classes + "/" + entry->d_name + "/name");
        std::string name;
        if (name_file >> name && name == control_port_name) {
            found = std::string("/dev/") + entry->d_name;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return found;
}

class agent {
  public:
    agent(int port, const sim_chips& chips) : port_(port), chips_(chips) {}

    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{port_, POLLIN, 0}};
            if (output_ >= 0) {
                fds.push_back({output_, POLLIN, 0});
            }
            poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                read_orders();
            } else if (fds[0].revents & (POLLHUP | POLLERR)) {
                usleep(20000);  // no host on the port now
            }
            if (output_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                read_output();
            }
            reap();
        }
    }

  private:
    void say(const std::string& line) {
        const std::string text = line + "\n";
        // Dropped when the host does not listen: a blocking write would wait for it.
        [[maybe_unused]] const ssize_t n = write(port_, text.data(), text.size());
    }

    void read_orders() {
        char chunk[512];
        const ssize_t n = read(port_, chunk, sizeof chunk);
        if (n <= 0) {
            usleep(20000);
            return;
        }
        orders_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = orders_.find('\n')) != std::string::npos;) {
            const std::string line = orders_.substr(0, end);
            orders_.erase(0, end + 1);
            take(line);
        }
    }

    void take(const std::string& line) {
        const std::size_t space = line.find(' ');
        const std::string order = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (order == "run") {
            start(rest, true);
        } else if (order == "shell") {
            start(rest, false);
        } else if (order == "type") {
            typed(rest + "\n");
        } else if (order == "intr") {
            typed("\x03");
        } else if (order == "hangup") {
            if (terminal_ && output_ >= 0) {
                close(output_);
                output_ = -1;
            }
        } else if (order == "signal" && child_ > 0) {
            kill(child_, std::stoi(rest));
        } else if (order == "press") {
            press(rest);
        } else if (order == "poweroff") {
            sync();
            reboot(RB_POWER_OFF);
        } else {
            say("error: no such order: " + line);
        }
    }

    void typed(const std::string& text) {
        if (terminal_ && output_ >= 0) {
            [[maybe_unused]] const ssize_t n = write(output_, text.data(), text.size());
        }
    }

    void press(const std::string& held) {
        for (const button& b : buttons) {
            const bool down =
                held == "all" ||
                ("+" + held + "+").find("+" + std::string(b.name) + "+") != std::string::npos;
            chips_.set_pull(b.pin, down ? sim_pull::down : sim_pull::up);
        }
    }

    void start(const std::string& command, bool on_terminal) {
        if (child_ > 0) {
            say("error: a program runs already");
            return;
        }
        terminal_ = on_terminal;
        if (on_terminal) {
            for (const button& b : buttons) {
                chips_.set_pull(b.pin, sim_pull::down);
            }
            child_ = forkpty(&output_, nullptr, nullptr, nullptr);
            if (child_ == 0) {
                signal(SIGPIPE, SIG_DFL);  // as a shell starts it
                execl(command.c_str(), command.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
        } else {
            int pipe_fds[2];
            if (pipe(pipe_fds) != 0) {
                say("error: no pipe");
                return;
            }
            child_ = fork();
            if (child_ == 0) {
                signal(SIGPIPE, SIG_DFL);
                dup2(pipe_fds[1], 1);
                dup2(pipe_fds[1], 2);
                close(pipe_fds[0]);
                close(pipe_fds[1]);
                execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            close(pipe_fds[1]);
            output_ = pipe_fds[0];
        }
        if (child_ < 0) {
            say("error: cannot start " + command);
            child_ = 0;
        }
    }

    // Returns false at the end of the output.
    bool read_output() {
        char chunk[512];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0) {  // the end of a pipe, or EIO once the terminal's last holder has gone
            close(output_);
            output_ = -1;
            flush_partial();
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                say("out " + partial_);
                partial_.clear();
            } else if (chunk[i] != '\r') {
                partial_ += chunk[i];
            }
        }
        return true;
    }

    void flush_partial() {
        if (!partial_.empty()) {
            say("out " + partial_);
            partial_.clear();
        }
    }

    void reap() {
        int status = 0;
        if (child_ <= 0 || waitpid(child_, &status, WNOHANG) != child_) {
            return;
        }
        // What the program wrote before its end comes before the word of its end. Its terminal
        // stays open until the last process that holds it has gone (a helper that outlives the
        // program, bringing the robot to rest, would get SIGHUP from its close), up to 2 s.
        for (int waited_ms = 0; output_ >= 0 && waited_ms < 2000; waited_ms += 100) {
            pollfd fd{output_, POLLIN, 0};
            if (poll(&fd, 1, 100) > 0 && !read_output()) {
                break;
            }
        }
        if (output_ >= 0) {
            close(output_);
            output_ = -1;
        }
        flush_partial();
        child_ = 0;
        say(WIFSIGNALED(status) ? "killed " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    }

    int port_;
    const sim_chips& chips_;
    std::string orders_;
    pid_t child_ = 0;
    int output_ = -1;  // the program's terminal (master side) or the command's pipe
    bool terminal_ = false;
    std::string partial_;
};

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    std::string path;
    for (int tries = 0; tries < 100 && (path = control_port_path()).empty(); ++tries) {
        usleep(100000);  // the port is told to the kernel a moment after its driver comes up
    }
    const int port = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (port < 0) {
        std::printf("agent: no control port %s\n", control_port_name);
        return 1;
    }
    try {
        const sim_chips chips(header_label, header_lines);
        std::printf("agent: ready, the header is %s\n", chips.header_chip().c_str());
        std::fflush(stdout);
        agent(port, chips).serve();
    } catch (const std::exception& e) {
        std::printf("agent: %s\n", e.what());
    }
    return 1;
}
