// An interactive bash on a pseudo-terminal of its own, as in a terminal window or an ssh session:
// the test types command lines, reads what the terminal shows, and closes the terminal.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/process/live_sim.h"
#include "tests/support/controller_peer.h"

class shell_terminal {
  public:
    shell_terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("pseudo-terminal");
        }
        const int tty = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0) {
            throw std::runtime_error("pseudo-terminal's other side");
        }
        // The session's controlling terminal, on all three standard descriptors.
        shell_ = start_process({"bash", "--norc", "--noprofile", "-i"},
                               {.in = tty,
                                .out = tty,
                                .err = tty,
                                .env = {{"TERM", "dumb"}, {"HISTFILE", "/dev/null"}, {"PS1", "$ "}},
                                .group = process_group::session,
                                .terminal = tty});
        close(tty);
        drain_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd fd{master_, POLLIN, 0};
                char bytes[512];
                if (poll(&fd, 1, 10) <= 0) {
                    continue;
                }
                const ssize_t n = read(master_, bytes, sizeof bytes);
                if (n <= 0) {
                    return;
                }
                std::lock_guard lock(mutex_);
                shown_.append(bytes, static_cast<std::size_t>(n));
            }
        });
    }
    shell_terminal(const shell_terminal&) = delete;
    shell_terminal& operator=(const shell_terminal&) = delete;
    ~shell_terminal() {
        hang_up();
        kill(shell_, SIGKILL);
        waitpid(shell_, nullptr, 0);
    }

    pid_t shell() const { return shell_; }

    void type(const std::string& text) {
        if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot type on the terminal");
        }
    }

    // Until the terminal has shown `text`; false if not in time.
    bool wait_shown(const std::string& text, std::chrono::seconds limit = 20s) {
        for (auto give_up = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
            std::lock_guard lock(mutex_);
            if (shown_.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::string shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    // The job the shell runs in its foreground; -1 if there is none within a few seconds.
    pid_t job() {
        for (auto give_up = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
            if (DIR* proc = opendir("/proc")) {
                pid_t found = -1;
                while (const dirent* entry = readdir(proc)) {
                    const pid_t pid = std::atoi(entry->d_name);
                    const auto r = pid > 0 ? read_proc(pid) : std::nullopt;
                    if (r && r->ppid == shell_) {
                        found = pid;
                    }
                }
                closedir(proc);
                if (found > 0) {
                    return found;
                }
            }
        }
        return -1;
    }

    // The window closed, the ssh connection lost: the terminal's master side goes away.
    void hang_up() {
        if (master_ >= 0) {
            drain_.request_stop();
            drain_.join();
            close(master_);
            master_ = -1;
        }
    }

  private:
    int master_ = -1;
    pid_t shell_ = -1;
    std::mutex mutex_;
    std::string shown_;
    std::jthread drain_;
};

// The wait status of `pid` once it has ended, when it came to this process (see adopt_orphans);
// nothing when the shell reaped it. Gives up after `limit`.
inline std::optional<int> wait_orphan(pid_t pid, std::chrono::seconds limit) {
    for (auto give_up = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(5ms)) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return status;
        }
        if (got < 0 && kill(pid, 0) != 0) {
            return std::nullopt;  // gone, reaped by its parent
        }
    }
    return std::nullopt;
}

// The command line that starts `program` against `peer` from the shell.
inline std::string command_line(const controller_peer& peer, const char* program) {
    std::string line = "ROBOT_SIM_DIR=" + peer.sim_dir();
    for (const std::string& word : emulated({program})) {
        line += " " + word;
    }
    return line + "\n";
}
