#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using steady = std::chrono::steady_clock;

void read_some(int* fd, std::string* into) {
    char buf[4096];
    const ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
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
    std::istringstream words(emulator);
    std::vector<std::string> out;
    for (std::string word; words >> word;) {
        out.push_back(word);
    }
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

bool process_result::exited_with(int code) const {
    return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

process_result run_process(const std::vector<std::string>& requested,
                           const process_options& options) {
    const std::vector<std::string> command = emulated(requested);
    int in_ours = -1;
    int in_theirs = -1;
    make_input(options.terminal_input, &in_ours, &in_theirs);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const steady::time_point start = steady::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_theirs, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const auto& [name, value] : options.env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) {
            _exit(126);
        }
        std::vector<char*> argv;
        for (const std::string& arg : command) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_theirs);
    close(out[1]);
    close(err[1]);
    process_result result;
    int out_fd = out[0];
    int err_fd = err[0];
    std::size_t next_input = 0;
    steady::time_point input_at = start;
    const steady::time_point deadline = start + options.limit;
    int status = 0;
    bool reaped = false;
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
        pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        poll(fds, 2, 20);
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
                unlink(file(name).c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
