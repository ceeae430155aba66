// The program that robotsim runs for a scenario on the emulated robot: it joins robotsim's
// pseudo-terminal (where the firmware on the emulated board answers, and robotsim logs every
// frame both ways) to the machine's UART, byte for byte, and plays the scenario's steps to the
// machine's agent (agent.cpp) over its control port. The program's output comes out on standard
// output; the bridge ends as the program in the machine ended: its exit status, or 128 + the
// signal that killed it.
//
//   vm_bridge STEP...        (ROBOT_SIM_DIR from robotsim, ROBOT_VM_DIR from tests/vm/run)
//
// Steps, each one word of the command line:
//   "run PATH"         start the installed program PATH on a terminal in the machine
//   "type TEXT"        type TEXT and Enter on its terminal
//   "press BUTTONS"    hold buttons from now ("none", "all", or decide, left, right joined by '+')
//   "intr", "hangup", "signal N"   Ctrl-C on its terminal, its terminal closed, signal N
//   "sleep S"          let S seconds pass
//   "motions N"        wait until the program has sent N motion requests (straight runs, turns)
//   "out TEXT"         wait until the program has written a line holding TEXT
//   "end"              wait for the program's end
// Each wait gives up after 60 s: the bridge then ends with 124.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/sim_folder.h"
#include "protocol/frame_assembler.h"
#include "protocol/request_codes.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr auto wait_limit = std::chrono::seconds(60);

[[noreturn]] void give_up(const std::string& why, int status = 2) {
    std::fprintf(stderr, "vm_bridge: %s\n", why.c_str());
    std::exit(status);
}

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        give_up(std::string("no ") + name);
    }
    return value;
}

int connect_to(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        give_up("cannot make a socket for " + path);
    }
    std::strcpy(address.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        give_up("cannot connect to " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// The pseudo-terminal as a plain pipe of bytes: whatever the program in the machine set on its
// own port, this end changes nothing.
int open_line(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (fd < 0 || tcgetattr(fd, &settings) != 0) {
        give_up("cannot open " + path);
    }
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            give_up(std::string("a write failed: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

class bridge {
  public:
    bridge(int line, int serial, int control) : line_(line), serial_(serial), control_(control) {}

    void order(const std::string& text) {
        const std::string line = text + "\n";
        write_all(control_, line.data(), line.size());
    }

    // Relays until `done` holds; false when the limit came first.
    bool until(const std::function<bool()>& done, steady::duration limit = std::chrono::hours(24)) {
        const auto end = steady::now() + limit;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
            if (left.count() <= 0) {
                return false;
            }
            pump(static_cast<int>(std::min<long long>(left.count(), 100)));
        }
        return true;
    }

    long motions() const { return motions_; }
    bool saw(const std::string& text) const { return output_.find(text) != std::string::npos; }
    const std::optional<int>& status() const { return status_; }

  private:
    void pump(int timeout_ms) {
        pollfd fds[] = {{line_, POLLIN, 0}, {serial_, POLLIN, 0}, {control_, POLLIN, 0}};
        if (poll(fds, 3, timeout_ms) < 0) {
            return;
        }
        char chunk[4096];
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
            give_up("robotsim's line went away");
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(line_, chunk, sizeof chunk);
            if (n > 0) {
                write_all(serial_, chunk, static_cast<std::size_t>(n));
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(serial_, chunk, sizeof chunk);
            if (n <= 0) {
                give_up("the machine's UART went away");
            }
            write_all(line_, chunk, static_cast<std::size_t>(n));
            for (ssize_t i = 0; i < n; ++i) {
                count(static_cast<std::uint8_t>(chunk[i]));
            }
        }
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(control_, chunk, sizeof chunk);
            if (n <= 0) {
                give_up("the machine's control port went away");
            }
            said_.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = said_.find('\n')) != std::string::npos;) {
                heard(said_.substr(0, end));
                said_.erase(0, end + 1);
            }
        }
    }

    void count(std::uint8_t byte) {
        if (frames_.feed(byte) != protocol::assembled::frame) {
            return;
        }
        const int code = protocol::decode(frames_.taken()).code;
        if (code == request_straight || code == request_turn) {
            ++motions_;
        }
    }

    void heard(const std::string& line) {
        if (line.rfind("out ", 0) == 0) {
            const std::string text = line.substr(4) + "\n";
            output_ += text;
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
        } else if (line.rfind("exit ", 0) == 0) {
            status_ = std::atoi(line.c_str() + 5);
        } else if (line.rfind("killed ", 0) == 0) {
            status_ = 128 + std::atoi(line.c_str() + 7);
        } else {
            std::fprintf(stderr, "machine: %s\n", line.c_str());
        }
    }

    int line_;
    int serial_;
    int control_;
    protocol::frame_assembler frames_;
    long motions_ = 0;
    std::string said_;
    std::string output_;
    std::optional<int> status_;
};

void play(bridge& machine, const std::string& step) {
    const std::size_t space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    const auto wait = [&](const std::function<bool()>& done) {
        if (!machine.until(done, wait_limit)) {
            give_up("no end to the wait of \"" + step + "\"", 124);
        }
    };
    if (verb == "run" || verb == "type" || verb == "press" || verb == "intr" || verb == "hangup" ||
        verb == "signal") {
        machine.order(step);
    } else if (verb == "sleep") {
        machine.until([] { return false; }, std::chrono::duration_cast<steady::duration>(
                                                std::chrono::duration<double>(std::stod(rest))));
    } else if (verb == "motions") {
        const long count = std::stol(rest);
        wait([&] { return machine.motions() >= count; });
    } else if (verb == "out") {
        wait([&] { return machine.saw(rest); });
    } else if (verb == "end") {
        wait([&] { return machine.status().has_value(); });
    } else {
        give_up("no such step: " + step);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string sim_dir = environment("ROBOT_SIM_DIR");
    const std::string vm_dir = environment("ROBOT_VM_DIR");
    const int line = open_line(sim_dir + "/" + sim_folder::serial_file);
    const int serial = connect_to(vm_dir + "/serial.sock");
    const int control = connect_to(vm_dir + "/control.sock");
    bridge machine(line, serial, control);
    for (int i = 1; i < argc; ++i) {
        play(machine, argv[i]);
    }
    if (!machine.status()) {
        play(machine, "end");
    }
    return *machine.status();
}
