// A program of build/sim/ under robotsim, left running while the test acts on it: signals to
// the program or to robotsim, its link held up, its CPU time and its writes read from /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim_folder.h"
#include "tests/support/sim_session.h"

using namespace std::chrono_literals;

// What /proc tells of a process.
struct proc_reading {
    std::string name;  // what the process calls itself (comm)
    char state = '?';  // R running, S sleeping, Z ended but not reaped, ...
    pid_t ppid = 0;
    long cpu_ticks = 0;  // user and system time, in clock ticks
    long writes = -1;    // write calls so far (syscw), whatever came of them
};

inline std::optional<proc_reading> read_proc(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) {
        return std::nullopt;
    }
    // After the name in parentheses, which may hold anything: state, ppid, then 10 fields to
    // utime and stime.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    proc_reading r;
    const std::size_t open = stat.find('(');
    r.name = stat.substr(open + 1, stat.rfind(')') - open - 1);
    std::string skip;
    long utime = 0;
    long stime = 0;
    fields >> r.state >> r.ppid;
    for (int i = 0; i < 9; ++i) {
        fields >> skip;
    }
    fields >> utime >> stime;
    r.cpu_ticks = utime + stime;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string name; io >> name;) {
        if (name == "syscw:") {
            io >> r.writes;
        }
    }
    return r;
}

// Seconds of CPU time in a number of clock ticks.
inline double cpu_seconds(long ticks) {
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class live_sim {
  public:
    // How robotsim is started: in a process group of its own with its input on a pipe, or as
    // the one job of a terminal of its own (its controlling terminal, on its standard input).
    enum class start { own_group, on_terminal };

    // `ignored`: signals robotsim is started with ignored, as by nohup.
    live_sim(const std::vector<std::string>& flags, const std::string& program,
             const std::string& input, start how = start::own_group,
             const std::vector<int>& ignored = {}) {
        std::vector<std::string> command = {ROBOTSIM, "--trace", folder_.file("trace.txt"), "--svg",
                                            folder_.file("run.svg")};
        command.insert(command.end(), flags.begin(), flags.end());
        command.push_back("--");
        for (const std::string& word : emulated({program})) {
            command.push_back(word);
        }
        launch(command, how, ignored);
        type(input);
    }

    live_sim(const live_sim&) = delete;
    live_sim& operator=(const live_sim&) = delete;

    ~live_sim() {
        hold_output(false);
        if (program_ > 0) {
            kill(program_, SIGKILL);
        }
        if (!status_) {
            kill(robotsim_, SIGKILL);
            waitpid(robotsim_, nullptr, 0);
        }
        for (int fd : {input_, link_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    pid_t robotsim() const { return robotsim_; }

    // The program, robotsim's child; -1 when it cannot be found within a few seconds.
    pid_t program() {
        for (auto give_up = now() + 10s; program_ <= 0 && now() < give_up;) {
            program_ = child_of(robotsim_);
            if (program_ <= 0) {
                std::this_thread::sleep_for(10ms);
            }
        }
        return program_;
    }

    // Text for the program's standard input: the terminal's keys, or the pipe that stays open.
    void type(const std::string& text) {
        if (!text.empty() && write(input_, text.data(), text.size()) < 0) {
            throw std::runtime_error("cannot type for the program");
        }
    }

    std::string trace_text() const { return read_file(folder_.file("trace.txt")); }
    std::vector<trace_entry> trace() const { return read_trace(trace_text()); }
    std::vector<std::string> out() const { return lines_of(read_file(folder_.file("out.txt"))); }
    std::string err() const { return read_file(folder_.file("err.txt")); }

    // The port of --view's page, once robotsim has said it; 0 when it does not within a few
    // seconds.
    int page_port() const {
        const std::string key = "the page: http://127.0.0.1:";
        int port = 0;
        poll_until(10s, [&] {
            const std::string text = err();
            const std::size_t at = text.find(key);
            if (at != std::string::npos && text.find('/', at + key.size()) != std::string::npos) {
                port = std::atoi(text.c_str() + at + key.size());
            }
            return port != 0;
        });
        return port;
    }

    // Until the program has written the line `line`; false when it has not in time.
    bool wait_for_out(const std::string& line, std::chrono::seconds limit = 20s) const {
        return poll_until(limit, [&] {
            const std::vector<std::string> lines = out();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    // Until a trace line's meaning starts with `meaning`; false when none does in time.
    bool wait_for_trace(const std::string& meaning, std::chrono::seconds limit = 20s) const {
        return poll_until(limit, [&] {
            const std::vector<trace_entry> lines = trace();
            return std::any_of(lines.begin(), lines.end(), [&](const trace_entry& e) {
                return e.meaning.rfind(meaning, 0) == 0;
            });
        });
    }

    // Until the program has sent `count` requests, queries aside; false when it has not in time.
    bool wait_for_requests(std::size_t count, std::chrono::seconds limit = 20s) const {
        return poll_until(limit, [&] { return requests_of(trace()).size() >= count; });
    }

    // robotsim's wait status once it has ended; nothing when it is still running after `limit`.
    std::optional<int> wait_end(std::chrono::seconds limit) {
        for (auto give_up = now() + limit; !status_ && now() < give_up;) {
            int status = 0;
            if (waitpid(robotsim_, &status, WNOHANG) == robotsim_) {
                status_ = status;
                program_ = -1;  // robotsim ends after its program: the number is free again
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return status_;
    }

    // Output on the program's serial link held up (as by XOFF) or let go: its writes block.
    void hold_output(bool hold) {
        if (link_ < 0 && hold) {
            link_ = open((sim_dir() + "/" + sim_folder::serial_file).c_str(),
                         O_RDWR | O_NOCTTY | O_NONBLOCK);
        }
        if (link_ >= 0 && tcflow(link_, hold ? TCOOFF : TCOON) != 0 && hold) {
            throw std::runtime_error("cannot hold the link's output");
        }
    }

  private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    // Asks `done` every 20 ms until it holds; false when it has not within `limit`.
    template <typename Done>
    static bool poll_until(std::chrono::seconds limit, Done done) {
        for (auto give_up = now() + limit; now() < give_up; std::this_thread::sleep_for(20ms)) {
            if (done()) {
                return true;
            }
        }
        return false;
    }

    static pid_t child_of(pid_t parent) {
        pid_t found = -1;
        if (DIR* proc = opendir("/proc")) {
            while (const dirent* entry = readdir(proc)) {
                const pid_t pid = std::atoi(entry->d_name);
                if (pid > 0) {
                    const auto r = read_proc(pid);
                    if (r && r->ppid == parent) {
                        found = pid;
                    }
                }
            }
            closedir(proc);
        }
        return found;
    }

    // The folder robotsim made, from the first line of the trace.
    std::string sim_dir() const {
        const std::string text = trace_text();
        const std::string key = "ROBOT_SIM_DIR=";
        const std::size_t at = text.find(key);
        if (at == std::string::npos) {
            throw std::runtime_error("robotsim has not started the program");
        }
        return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    }

    void launch(const std::vector<std::string>& command, start how,
                const std::vector<int>& ignored) {
        int theirs = -1;
        if (how == start::own_group) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe");
            }
            theirs = fds[0];
            input_ = fds[1];
        } else {
            input_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (input_ < 0 || grantpt(input_) != 0 || unlockpt(input_) != 0) {
                throw std::runtime_error("pseudo-terminal");
            }
            theirs = open(ptsname(input_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        const int out =
            open(folder_.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err =
            open(folder_.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        robotsim_ = start_process(
            command,
            {.in = theirs,
             .out = out,
             .err = err,
             .group = how == start::own_group ? process_group::own : process_group::session,
             .terminal = theirs,
             .ignored = ignored});
        for (int fd : {theirs, out, err}) {
            close(fd);
        }
    }

    temp_folder folder_;
    pid_t robotsim_ = -1;
    pid_t program_ = -1;
    int input_ = -1;
    int link_ = -1;
    std::optional<int> status_;
};
