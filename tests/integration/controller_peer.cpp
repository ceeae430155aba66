/*
 * Plays the controller on the master side of a pseudo-terminal and starts the programs that talk
 * to it. A reader thread polls the master and feeds each byte to take(), which builds frames,
 * stores them under the mutex, wakes the waiting test and has queries answered over the same
 * descriptor. The tests look at the stored frames through locked copies. The free functions fork a
 * program onto the peer's folder, wait for its end, and put statuses and frames into words.
 */
#include "controller_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

constexpr int gpio_pins = 64;
constexpr arduino_message runmode_reply{2, 30, 0};
constexpr arduino_message battery_reply{1, 742, 731};

}  // namespace

controller_peer::controller_peer() {
    // O_NONBLOCK lets read_wire() drain the link until nothing is left; a blocking read would hold
    // the reader thread there, deaf to a stop request.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("pseudo-terminal");
    }
    const std::string slave_path = ptsname(master_);
    slave_ = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) {
        throw std::runtime_error("pseudo-terminal's other side");
    }
    cfmakeraw(&tio);  // as the program sets it, so that no byte is changed before it does
    tcsetattr(slave_, TCSANOW, &tio);
    if (symlink(slave_path.c_str(), folder_.file("ttyACM0").c_str()) != 0) {
        throw std::runtime_error("symlink");
    }
    gpio_ = open(folder_.file("gpio").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::string released(gpio_pins, '1');
    if (gpio_ < 0 || write(gpio_, released.data(), released.size()) != gpio_pins) {
        throw std::runtime_error("gpio file");
    }
    // The thread starts last, once the descriptors it uses are set. The 10 ms limit on poll bounds
    // how long a stop request waits on a silent link.
    reader_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 10) > 0) {
                read_wire();
            } else {
                {
                    std::lock_guard lock(mutex_);
                    ++quiet_polls_;
                }
                changed_.notify_all();
            }
        }
    });
}

controller_peer::~controller_peer() {
    reader_.request_stop();
    // Joined before the descriptors close, so that the reader never polls a closed or reused one.
    reader_.join();
    for (int fd : {master_, slave_, gpio_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void controller_peer::set_pin(int pin, bool held) {
    const char level = held ? '0' : '1';
    // One byte at the pin's own offset: pin 12 held turns byte 12 into '0' and leaves the other
    // levels alone.
    if (pwrite(gpio_, &level, 1, pin) != 1) {
        throw std::runtime_error("gpio file");
    }
}

std::vector<arduino_message> controller_peer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

int controller_peer::broken_bytes() const {
    std::lock_guard lock(mutex_);
    // An unfinished frame counts too: a program that ends after 3 bytes of one leaves 3 here.
    return broken_ + static_cast<int>(partial_.size());
}

std::size_t controller_peer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

void controller_peer::settle() {
    std::unique_lock lock(mutex_);
    const long seen = quiet_polls_;
    // The next quiet poll to be counted may have timed out before this call; the one after it
    // began later, so it really found the link empty. With 5 seen, this waits for 7.
    changed_.wait(lock, [&] { return quiet_polls_ >= seen + 2; });
}

bool controller_peer::wait_for(std::int16_t code, std::size_t count,
                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Frames that came before the call count as well, so the wait may end at once. The mutex is
    // free while waiting, which lets take() add more.
    return changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const arduino_message& m : frames_) {
            seen += code == 0 || m.code == code ? 1 : 0;
        }
        return seen >= count;
    });
}

void controller_peer::read_wire() {
    std::uint8_t bytes[256];
    ssize_t n = 0;
    while ((n = read(master_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            take(bytes[i]);
        }
    }
}

// As the controller reads: a start mark always begins a new frame.
void controller_peer::take(std::uint8_t byte) {
    std::optional<arduino_message> whole;
    {
        std::lock_guard lock(mutex_);
        // A mark that arrives with 4 bytes pending adds those 4 to the broken ones and starts
        // afresh; a byte without a mark is dropped when no frame is open.
        if ((byte & arduino_start_mark) != 0) {
            broken_ += static_cast<int>(partial_.size());
            partial_.clear();
        } else if (partial_.empty()) {
            ++broken_;
            return;
        }
        partial_.push_back(byte);
        if (partial_.size() < 7) {
            return;
        }
        arduino_frame frame{};
        std::copy(partial_.begin(), partial_.end(), frame.begin());
        partial_.clear();
        whole = arduino_decode2(arduino_decode1(frame));
        frames_.push_back(*whole);
        queries_ += whole->code >= 10 ? 1 : 0;
    }
    // Reached with a whole frame only, and with the mutex released, so that woken waiters can take
    // it and the reply is written outside the lock.
    changed_.notify_all();
    answer(*whole);
}

// Called for every whole frame, but only codes 10 and 12 get a reply.
void controller_peer::answer(const arduino_message& query) {
    std::optional<arduino_message> reply;
    if (query.code == 10) {
        reply = runmode_reply;
    } else if (query.code == 12) {
        reply = battery_reply;
    }
    if (reply) {
        const arduino_frame frame = arduino_encode1(arduino_encode2(*reply));
        [[maybe_unused]] const ssize_t n = write(master_, frame.data(), frame.size());
    }
}

pid_t start_program(const std::vector<std::string>& requested, const controller_peer& peer,
                    const program_streams& streams) {
    const std::vector<std::string> command = emulated(requested);
    std::vector<char*> argv;
    // These pointers borrow the strings of command, which must therefore live until execv.
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string dir = peer.sim_dir();
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        setenv("ROBOT_SIM_DIR", dir.c_str(), 1);
        const int null = open("/dev/null", O_RDWR);
        // Copies made by dup2 lack the close-on-exec flag and so outlive execv, while the peer's
        // own descriptors, opened with O_CLOEXEC, are closed there.
        dup2(streams.in >= 0 ? streams.in : null, STDIN_FILENO);
        dup2(streams.out >= 0 ? streams.out : null, STDOUT_FILENO);
        dup2(streams.err >= 0 ? streams.err : null, STDERR_FILENO);
        if (streams.own_group) {
            setpgid(0, 0);
        }
        // An ignored signal stays ignored across execv, whereas a handler would be reset.
        for (int sig : streams.ignored) {
            signal(sig, SIG_IGN);
        }
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork");
    }
    return pid;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return status;
        }
        // A waitpid error, such as a child already reaped, also gives nothing. The time is checked
        // after the first look, so even a limit of 0 finds a child that has ended.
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

// True only for a death by the signal itself: a program that catches SIGTERM and exits with 143
// gives false.
bool ended_by_signal(const std::optional<int>& status, int sig) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

std::string frame_name(const arduino_message& m) {
    const std::string a = std::to_string(m.arg1);
    switch (m.code) {
        case 1:
            return "stop";
        case 2:
            return "straight " + a + " " + std::to_string(m.arg2);
        case 3:
            return "turn " + a + " " + std::to_string(m.arg2);
        case 4:
            return "marker " + a;
        case 5:
            return "line " + a;
        case 10:
            return "runmode?";
        case 12:
            return "battery?";
        // Unknown codes keep both arguments, so {7, 1, 2} reads "code 7 1 2".
        default:
            return "code " + std::to_string(m.code) + " " + a + " " + std::to_string(m.arg2);
    }
}

std::vector<std::string> frame_names(const std::vector<arduino_message>& frames) {
    std::vector<std::string> out;
    for (const arduino_message& m : frames) {
        out.push_back(frame_name(m));
    }
    return out;
}
