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
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim_folder.h"
#include "tests/support/controller_peer.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace std::chrono_literals;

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

struct closed_run {
    bool ended = false;
    int status = -1;
    std::vector<arduino_message> requests;
    int junk = 0;
    std::string gpio_before;
    std::string gpio_after;
    std::vector<std::string> closed_targets;  // what the closed descriptors were, seen mid-run
};

// Standard input, when open, is an empty pipe and standard output a pipe that is full at the
// start. So a program with its output open blocks on its first line, right after its first open
// (for those that open the link first, after the drain of the port): there the descriptors are
// looked at and the probe goes onto the link.
closed_run run_closed(const program_case& p, const std::vector<int>& closed) {
    controller_peer peer(flat_replies);
    if (p.decide_held) {
        peer.set_pin(protocol::decide_pin, true);
    }
    const std::string gpio_before = peer.gpio_levels();
    temp_folder folder;
    const auto is_closed = [&closed](int fd) {
        return std::find(closed.begin(), closed.end(), fd) != closed.end();
    };

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    fill_pipe(out[1]);
    const int err = open(folder.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const auto stream = [&](int fd, int ours) { return is_closed(fd) ? int{closed_stream} : ours; };
    const pid_t pid = start_process({p.path}, {.in = stream(STDIN_FILENO, in[0]),
                                               .out = stream(STDOUT_FILENO, out[1]),
                                               .err = stream(STDERR_FILENO, err),
                                               .env = {{"ROBOT_SIM_DIR", peer.sim_dir()}}});
    close(in[0]);
    close(in[1]);
    close(out[1]);
    close(err);

    closed_run run;
    std::thread output;
    if (!is_closed(STDOUT_FILENO)) {
        // Blocked on its output after its first open, the program is sleeping for good.
        const std::string first_open =
            p.link_first ? peer.link_path() : peer.sim_dir() + "/" + sim_folder::gpio_file;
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

    const std::optional<int> status = wait_child(pid, 30s);
    run.ended = status.has_value();
    if (!run.ended) {
        kill(pid, SIGKILL);
        wait_child(pid, 10s);
    }
    output.join();
    close(out[0]);
    run.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    peer.settle();
    run.requests = peer.requests();
    run.junk = peer.broken_bytes();
    run.gpio_before = gpio_before;
    run.gpio_after = peer.gpio_levels();
    return run;
}

const std::vector<std::vector<int>> closed_sets = {{0},    {1},    {2},      {0, 1},
                                                   {0, 2}, {1, 2}, {0, 1, 2}};

class closed_streams : public testing::TestWithParam<program_case> {};

TEST_P(closed_streams, nothing_but_whole_frames_goes_out_and_the_console_never_reads_the_link) {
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
        EXPECT_EQ(run.junk, 0);
        EXPECT_EQ(run.gpio_after, run.gpio_before);
        for (const std::string& target : run.closed_targets) {
            EXPECT_EQ(target, "/dev/null");
        }
        if (!p.rests_unattended) {
            EXPECT_EQ(run.requests, std::vector<arduino_message>{});
        } else {
            ASSERT_GE(run.requests.size(), p.rest.size());
            EXPECT_EQ(std::vector(run.requests.end() - p.rest.size(), run.requests.end()), p.rest);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(programs, closed_streams, testing::ValuesIn(all_programs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
