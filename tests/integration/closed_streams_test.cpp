// Each program started with some of its standard descriptors closed, as a careless init script
// starts it (">&-", "<&-", "2>&-"), against a controller peer on a pseudo-terminal: nothing but
// whole frames reaches the link, the GPIO file keeps its levels, the closed descriptors are
// /dev/null, and what the controller sends is never read as console input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arduino.h"
#include "frame_assembler.h"
#include "process.h"
#include "request_codes.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The controller's end of the link: every byte the program writes is kept and parsed into
// frames; a query gets its reply at once (at rest, batteries at 0).
class controller_peer {
  public:
    explicit controller_peer(const temp_folder& folder) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("pseudo-terminal");
        }
        slave_path_ = ptsname(master_);
        // Held open here as well, so that the master sees no hang-up around the program's opens.
        slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0 || symlink(slave_path_.c_str(), folder.file("ttyACM0").c_str()) != 0) {
            throw std::runtime_error("cannot link the port into the folder");
        }
        thread_ = std::thread([this] { serve(); });
    }
    controller_peer(const controller_peer&) = delete;
    controller_peer& operator=(const controller_peer&) = delete;
    ~controller_peer() {
        stop();
        close(master_);
        close(slave_);
    }

    const std::string& slave_path() const { return slave_path_; }

    // Bytes from the controller's side, as a controller that talks out of turn would send them.
    void send(const std::string& text) {
        if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to the link");
        }
    }

    // Once everything the program wrote has been read.
    void stop() {
        if (thread_.joinable()) {
            std::this_thread::sleep_for(200ms);
            stopping_ = true;
            thread_.join();
        }
    }

    // The requests the program sent, queries left out.
    std::vector<arduino_message> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Bytes that were not part of a whole frame.
    std::size_t junk() const {
        std::lock_guard lock(mutex_);
        return junk_ + assembler_.pending_size();
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd p{master_, POLLIN, 0};
            std::uint8_t buf[256];
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            const ssize_t n = read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                take(buf[i]);
            }
        }
    }

    void take(std::uint8_t byte) {
        std::lock_guard lock(mutex_);
        switch (assembler_.feed(byte)) {
            case protocol::assembled::more:
                return;
            case protocol::assembled::broken:
                junk_ += assembler_.taken_size();
                return;
            case protocol::assembled::stray:
                ++junk_;
                return;
            case protocol::assembled::frame:
                break;
        }
        const arduino_message m = protocol::decode(assembler_.taken());
        if (!request_is_query(m.code)) {
            requests_.push_back(m);
            return;
        }
        const arduino_frame reply = arduino_encode1(arduino_encode2({request_stop, 0, 0}));
        [[maybe_unused]] const ssize_t sent = write(master_, reply.data(), reply.size());
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    protocol::frame_assembler assembler_;
    std::vector<arduino_message> requests_;
    std::size_t junk_ = 0;
};

std::string link_target(pid_t pid, int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

bool holds_open(pid_t pid, const std::string& path) {
    bool found = false;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(dir)) {
            found = found || link_target(pid, std::atoi(entry->d_name)) == path;
        }
        closedir(dir);
    }
    return found;
}

char proc_state(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A pipe whose write end takes no more: the program's first line of output then blocks it.
void fill_pipe(int write_end) {
    fcntl(write_end, F_SETPIPE_SZ, 4096);
    fcntl(write_end, F_SETFL, O_NONBLOCK);
    const std::string block(4096, '.');
    while (write(write_end, block.data(), block.size()) > 0) {
    }
    fcntl(write_end, F_SETFL, 0);
}

struct program_case {
    const char* name;
    const char* path;
    bool link_first;    // opens the link before the GPIO file, and so before its first line
    std::string gpio;   // the levels of the GPIO file
    std::string probe;  // console input that the controller sends, in the program's own terms
    std::vector<arduino_message> last_requests;  // the requests it ends with; none at all if empty
    friend void PrintTo(const program_case& c, std::ostream* os) { *os << c.name; }
};

struct closed_run {
    bool ended = false;
    int status = -1;
    std::vector<arduino_message> requests;
    std::size_t junk = 0;
    std::string gpio_after;
    std::vector<std::string> closed_targets;  // what the closed descriptors were, seen mid-run
};

// Standard input, when open, is an empty pipe and standard output a pipe that is full at the
// start. So a program with its output open blocks on its first line, right after its first open
// (for those that open the link first, after the drain of the port): there the descriptors are
// looked at and the probe goes onto the link.
closed_run run_closed(const program_case& p, const std::vector<int>& closed) {
    temp_folder folder;
    std::ofstream(folder.file("gpio")) << p.gpio;
    controller_peer peer(folder);
    const auto is_closed = [&closed](int fd) {
        return std::find(closed.begin(), closed.end(), fd) != closed.end();
    };

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    fill_pipe(out[1]);
    const int err = open(folder.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<std::string> env_strings{"ROBOT_SIM_DIR=" + folder.path()};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    envp.push_back(env_strings[0].data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(p.path), nullptr};

    const pid_t pid = fork();
    if (pid == 0) {
        const int theirs[3] = {in[0], out[1], err};
        for (int fd = 0; fd <= 2; ++fd) {
            if (is_closed(fd)) {
                close(fd);
            } else {
                dup2(theirs[fd], fd);
            }
        }
        execve(p.path, argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    close(in[1]);
    close(out[1]);
    close(err);

    closed_run run;
    std::thread output;
    if (!is_closed(STDOUT_FILENO)) {
        // Blocked on its output after its first open, the program is sleeping for good.
        const std::string first_open = p.link_first ? peer.slave_path() : folder.file("gpio");
        int sleeping = 0;
        for (auto give_up = std::chrono::steady_clock::now() + 20s;
             sleeping < 5 && std::chrono::steady_clock::now() < give_up;) {
            std::this_thread::sleep_for(20ms);
            sleeping = holds_open(pid, first_open) && proc_state(pid) == 'S' ? sleeping + 1 : 0;
        }
        for (int fd : closed) {
            run.closed_targets.push_back(link_target(pid, fd));
        }
        peer.send(p.probe);
    }
    output = std::thread([fd = out[0]] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });

    int status = 0;
    for (auto give_up = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < give_up;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.ended = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!run.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    output.join();
    close(out[0]);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    peer.stop();
    run.requests = peer.requests();
    run.junk = peer.junk();
    run.gpio_after = read_file(folder.file("gpio"));
    return run;
}

std::string released() {
    return std::string(64, '1');
}

std::string decide_held() {
    std::string levels(64, '1');
    levels[12] = '0';
    return levels;
}

// benchcheck would run its hand test (a straight run of 25 cm/s for 100 cm) on the probe, and
// buttondrive, its decide button held, would drive on at 30 cm/s for good; at the end of their
// input both end at once, buttondrive with the robot at rest (stop, line tool 0). autocourse
// reads no input and ends at rest (stop, line tool 0, marker 0) once the batteries read 0.
const program_case programs[] = {
    {"benchcheck", BENCHCHECK, true, released(), "3\n1\n25\n100\n", {}},
    {"buttondrive", BUTTONDRIVE, true, decide_held(), "30\n45\n", {{1, 0, 0}, {5, 0, 0}}},
    {"autocourse", AUTOCOURSE, false, released(), "", {{1, 0, 0}, {5, 0, 0}, {4, 0, 0}}},
};

const std::vector<std::vector<int>> closed_sets = {{0},    {1},    {2},      {0, 1},
                                                   {0, 2}, {1, 2}, {0, 1, 2}};

class ClosedStreams : public testing::TestWithParam<program_case> {};

TEST_P(ClosedStreams, NothingButWholeFramesGoesOutAndTheConsoleNeverReadsTheLink) {
    if (const char* emulator = std::getenv("ROBOT_TEST_EMULATOR"); emulator && *emulator) {
        GTEST_SKIP() << "under an emulator, the emulator's own files take the closed descriptors";
    }
    const program_case& p = GetParam();
    for (const std::vector<int>& closed : closed_sets) {
        SCOPED_TRACE(testing::Message() << "closed: " << testing::PrintToString(closed));
        const closed_run run = run_closed(p, closed);
        if (!run.ended) {
            ADD_FAILURE() << "still running after 30 s";
            continue;
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.junk, 0u);
        EXPECT_EQ(run.gpio_after, p.gpio);
        for (const std::string& target : run.closed_targets) {
            EXPECT_EQ(target, "/dev/null");
        }
        if (p.last_requests.empty()) {
            EXPECT_EQ(run.requests, std::vector<arduino_message>{});
        } else {
            ASSERT_GE(run.requests.size(), p.last_requests.size());
            EXPECT_EQ(std::vector(run.requests.end() - p.last_requests.size(), run.requests.end()),
                      p.last_requests);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(programs, ClosedStreams, testing::ValuesIn(programs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
