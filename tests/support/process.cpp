/*
 * Starts programs for the tests and collects what they do. start_process forks and executes a
 * command with the chosen streams, environment and process group, and leaves the child for its
 * caller to reap, for which wait_child and the status helpers serve. run_process builds on it: one
 * loop feeds timed input, drains both outputs, enforces the time limit and reaps the child.
 * temp_folder gives a test a directory that goes away with the object.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

void read_some(int* fd, std::string* into) {
    char buf[4096];
    const ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
        // One read a call, so neither output holds up the other. At the end or on a lasting error
        // the descriptor becomes -1, which run_process takes as finished; an interrupted or empty
        // read leaves it open for the next round.
        into->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(*fd);
        *fd = -1;
    }
}

// The write end of the child's standard input and the read end it sees.
void make_input(bool terminal, int* ours, int* theirs) {
    if (!terminal) {
        int fds[2];
        // Close-on-exec matters for the write end: a child that inherited it would hold its own
        // input open and never see the end of it.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        *theirs = fds[0];
        *ours = fds[1];
        return;
    }
    *ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*ours < 0 || grantpt(*ours) != 0 || unlockpt(*ours) != 0) {
        throw std::runtime_error("pseudo-terminal");
    }
    *theirs = open(ptsname(*ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

bool is_elf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    // The literal is split because E is a hex digit and would be read as part of the escape. A
    // file that is missing or shorter than four bytes gives false.
    return file.read(magic, sizeof magic) && std::string(magic, 4) ==
                                                 "\x7f"
                                                 "ELF";
}

}  // namespace

std::vector<std::string> emulated(std::vector<std::string> command) {
    const char* emulator = std::getenv("ROBOT_TEST_EMULATOR");
    if (emulator == nullptr || *emulator == '\0' || command.empty() || !is_elf(command[0])) {
        return command;
    }
    // Split at white space, with no quoting: "emu -L root" before {"./prog", "a"} gives {"emu",
    // "-L", "root", "./prog", "a"}.
    std::istringstream words(emulator);
    std::vector<std::string> out;
    for (std::string word; words >> word;) {
        out.push_back(word);
    }
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

namespace {

// The test's environment with `changes` on top, as "NAME=value" strings.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // An inherited entry is dropped when a change names it, so the child does not find the old
        // value ahead of the new one.
        if (std::none_of(changes.begin(), changes.end(),
                         [&](const auto& change) { return change.first == name; })) {
            out.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the exec. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

pid_t start_process(const std::vector<std::string>& requested, const start_options& options) {
    // Everything the child needs is made before the fork: the test runs threads of its own, and
    // between fork and exec the child may only make calls that are safe after a fork.
    std::vector<std::string> command = emulated(requested);
    std::vector<std::string> env = environment_with(options.env);
    const std::vector<char*> argv = pointers_to(command);
    const std::vector<char*> envp = pointers_to(env);
    // Judged after emulated has run, so an emulator given by its bare name is looked up on the
    // PATH as well.
    const bool search_path = command.at(0).find('/') == std::string::npos;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int streams[] = {options.in, options.out, options.err};
    if (null < 0) {
        throw std::runtime_error("/dev/null");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (options.group == process_group::own) {
            setpgid(0, 0);
        } else if (options.group == process_group::session) {
            // Only a session leader without a controlling terminal can take one, so setsid has to
            // come before the ioctl.
            setsid();
            ioctl(options.terminal, TIOCSCTTY, 0);
        }
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            // A copy made by dup2 loses close-on-exec, but a descriptor already in its place is
            // not copied and needs the flag cleared by hand. Any other negative value leaves the
            // stream as inherited.
            const int from = streams[fd] == null_stream ? null : streams[fd];
            if (streams[fd] == closed_stream) {
                close(fd);
            } else if (from == fd) {
                fcntl(fd, F_SETFD, 0);  // kept across the exec
            } else if (from >= 0) {
                dup2(from, fd);
            }
        }
        for (int sig : options.ignored) {
            // An ignored signal stays ignored across the exec, whereas a handler would be reset.
            signal(sig, SIG_IGN);
        }
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) {
            _exit(126);
        }
        if (search_path) {
            execvpe(argv[0], argv.data(), envp.data());
        } else {
            execve(argv[0], argv.data(), envp.data());
        }
        // Reached only when the exec fails. _exit leaves out the exit handlers and buffered output
        // copied from the test; 126 above tells a bad folder from a command that could not be run.
        _exit(127);
    }
    close(null);
    if (pid < 0) {
        throw std::runtime_error("fork");
    }
    if (options.group == process_group::own) {
        setpgid(pid, pid);  // at once, whichever of the two runs first
    }
    return pid;
}

// Gives the raw wait status, after which the pid is reaped and must not be used again. Nothing
// comes back both at the limit and when waitpid fails, and the child is not killed. The child is
// looked at before the clock, so a limit of 0 still checks once.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return status;
        }
        if (got < 0 || std::chrono::steady_clock::now() > give_up) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string describe_status(const std::optional<int>& status) {
    if (!status) {
        return "still running";
    }
    if (WIFSIGNALED(*status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(*status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(*status));
}

bool ended_by_signal(const std::optional<int>& status, int sig) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

bool process_result::exited_with(int code) const {
    // A run that passed its limit does not count, even if the command exited with this code just
    // before the kill.
    return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

process_result run_process(const std::vector<std::string>& command,
                           const process_options& options) {
    int in_ours = -1;
    int in_theirs = -1;
    make_input(options.terminal_input, &in_ours, &in_theirs);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // Input due at once is in the pipe before the command starts, so the command finds it when it
    // first reads, however busy the machine: under robotsim's virtual time a program blocked on
    // an empty standard input counts as settled, and the run's time would move on without it.
    // A pipe holds at least PIPE_BUF bytes; anything beyond waits for the loop below.
    std::size_t next_input = 0;
    // The sum decides, so that no write here can block: with a PIPE_BUF of 4096, texts of 3000 and
    // 2000 bytes send the first now and leave the second to the loop.
    for (std::size_t written = 0; !options.terminal_input && next_input < options.input.size() &&
                                  options.input[next_input].after.count() == 0 &&
                                  written + options.input[next_input].text.size() <= PIPE_BUF;
         ++next_input) {
        const std::string& text = options.input[next_input].text;
        if (write(in_ours, text.data(), text.size()) != ssize_t(text.size())) {
            throw std::runtime_error("input pipe");
        }
        written += text.size();
    }
    const steady::time_point start = steady::now();
    const pid_t pid = start_process(command, {.in = in_theirs,
                                              .out = out[1],
                                              .err = err[1],
                                              .env = options.env,
                                              .folder = options.folder});
    // The child has its own copies. If the test kept the write ends of the outputs, their end
    // would never come and the loop below would not finish.
    close(in_theirs);
    close(out[1]);
    close(err[1]);
    process_result result;
    int out_fd = out[0];
    int err_fd = err[0];
    // Each delay counts from the moment the piece before it was due, not from when it was written:
    // delays of 100 and 50 ms fall due at 100 and 150 ms, however late the loop wakes.
    steady::time_point input_at = start;
    const steady::time_point deadline = start + options.limit;
    int status = 0;
    bool reaped = false;
    // Output can still lie in the pipes once the command is reaped, and a command can close its
    // outputs before it ends, so all three are awaited.
    while (!reaped || out_fd >= 0 || err_fd >= 0) {
        const steady::time_point now = steady::now();
        while (next_input < options.input.size() &&
               now >= input_at + options.input[next_input].after) {
            const std::string& text = options.input[next_input].text;
            if (in_ours >= 0 && write(in_ours, text.data(), text.size()) < 0) {
                // the command has stopped reading; the rest of the input is not needed
            }
            input_at += options.input[next_input].after;
            ++next_input;
        }
        // A terminal stays open until the loop is over, since closing the master would hang up on
        // the command.
        if (next_input == options.input.size() && in_ours >= 0 && !options.terminal_input) {
            close(in_ours);  // the end of the input
            in_ours = -1;
        }
        if (now >= deadline && !result.timed_out) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
        }
        // Poll skips a descriptor of -1 and sets its revents to 0. The 20 ms bound keeps input,
        // deadline and reaping on time when no output comes.
        pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        poll(fds, 2, 20);
        // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
        // then finds the end.
        if (fds[0].revents != 0) {
            read_some(&out_fd, &result.out);
        }
        if (fds[1].revents != 0) {
            read_some(&err_fd, &result.err);
        }
    }
    if (in_ours >= 0) {
        close(in_ours);
    }
    result.wait_status = status;
    result.seconds = std::chrono::duration<double>(steady::now() - start).count();
    return result;
}

// A final newline adds no empty line, but empty lines between are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

temp_folder::temp_folder() {
    std::string pattern = "/tmp/robotsim-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
}

temp_folder::~temp_folder() {
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                // Takes away a symlink itself and not its target, so controller_peer's link goes
                // without touching the terminal.
                unlink(file(name).c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
