// Times the frame reader on a pseudo-terminal, through the serial layer of the simulated platform,
// so that each byte costs the system calls it costs on the robot; prints its row of the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/medians.h"
#include "bench/noisy_stream.h"
#include "bench/reader_goal.h"
#include "lib/arduino.h"
#include "platform/sim_folder.h"

namespace {

// Few enough frames that they all fit in the terminal's input buffer at once.
constexpr std::size_t batch_frames = 256;

const std::vector<arduino_message> messages = random_messages(batch_frames);
const std::vector<std::uint8_t> stream = noisy_stream(messages);

int controller_fd = -1;
int program_fd = -1;

// Writes one batch from the controller's side and waits until all of it can be read.
void load_batch() {
    [[maybe_unused]] const ssize_t written = write(controller_fd, stream.data(), stream.size());
    int waiting = 0;
    while (ioctl(program_fd, FIONREAD, &waiting) == 0 && waiting < int(stream.size())) {
        usleep(100);
    }
}

// Opens the link as a simulated program does, with its opening message kept off the table.
bool open_link(const std::filesystem::path& dir) {
    char slave[256];
    if (openpty(&controller_fd, &program_fd, slave, nullptr, nullptr) != 0) {
        return false;
    }
    std::filesystem::create_symlink(slave, dir / sim_folder::serial_file);
    setenv("ROBOT_SIM_DIR", dir.c_str(), 1);
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    const int opened = arduino_open();
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(null_fd);
    close(saved_stdout);
    return opened == 0;
}

bool reader_agrees() {
    load_batch();
    for (const auto& m : messages) {
        arduino_message got{};
        if (arduino_receive(&got) != 0 || got != m) {
            return false;
        }
    }
    return true;
}

void pty_reader(benchmark::State& state) {
    arduino_clear();  // what the run before left unread
    std::size_t i = batch_frames;
    arduino_message m{};
    for (auto _ : state) {
        if (i == batch_frames) {
            state.PauseTiming();
            load_batch();
            state.ResumeTiming();
            i = 0;
        }
        arduino_receive(&m);
        benchmark::DoNotOptimize(m);
        ++i;
    }
}

}  // namespace

BENCHMARK(pty_reader);

int main(int argc, char** argv) {
    char dir_template[] = "/tmp/bench-pty-XXXXXX";
    if (mkdtemp(dir_template) == nullptr || !open_link(dir_template) || !reader_agrees()) {
        std::fputs("the reader does not read the frames on a pseudo-terminal\n", stderr);
        return 1;
    }
    // CPU time: the reads find their bytes waiting and never block, so the reader's cost is the
    // processor time of its calls; wall time would add the turns other processes take on a busy
    // machine.
    const std::map<std::string, double> ns = run_medians(argc, argv, bench_clock::cpu);
    std::filesystem::remove_all(dir_template);
    if (!ns.contains("pty_reader")) {
        std::fputs("the benchmark did not run\n", stderr);
        return 1;
    }
    reader_row("Reader on a pseudo-terminal", ns.at("pty_reader"), "",
               "CPU time, median of 5 repetitions; one ioctl(FIONREAD) a frame and one read() "
               "per byte taken, as on the robot");
    return 0;
}
