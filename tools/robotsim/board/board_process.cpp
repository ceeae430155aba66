/*
 * Runs avrsim as a child process and talks to it in text lines over two pipes: orders go out on
 * one, events come back on the other. A start launches the child and blocks until its ready line,
 * after which the event pipe is non-blocking. In virtual time a run order sets a waiting flag, and
 * the line that reports the stopping cycle clears it; both ways of reading events pass through the
 * same line splitter, so they can be mixed within one run. The end of the event pipe also clears
 * the flag, so nobody waits for a child that has gone.
 */
#include "board/board_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "protocol/serial_line.h"
#include "run/child.h"

namespace {

// Loading the firmware and making the pseudo-terminal takes milliseconds; this is for a
// machine under heavy load.
constexpr int ready_within_ms = 10000;

// Splits at the first and the last space: in "120 PD4 1" these are at 3 and 7, which gives cycle
// 120, pin "PD4" and level 1. Both numbers must fill their fields completely. On false the event
// may be partly filled, so the caller must drop it.
bool parse_event(std::string_view line, pin_event* event) {
    const std::size_t first = line.find(' ');
    const std::size_t second = line.rfind(' ');
    if (first == std::string_view::npos || second == first) {
        return false;
    }
    const auto [end, ec] = std::from_chars(line.data(), line.data() + first, event->cycle);
    if (ec != std::errc() || end != line.data() + first) {
        return false;
    }
    event->pin = std::string(line.substr(first + 1, second - first - 1));
    const std::string_view value = line.substr(second + 1);
    const auto [last, value_error] =
        std::from_chars(value.data(), value.data() + value.size(), event->level);
    return value_error == std::errc() && last == value.data() + value.size();
}

}  // namespace

std::string find_avrsim() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        // readlink writes no terminating zero, so the length has to come from its result.
        std::string path(self, static_cast<std::size_t>(n));
        // Keeps the slash: "/a/b/robotsim" becomes "/a/b/avrsim".
        path = path.substr(0, path.rfind('/') + 1) + "avrsim";
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "avrsim";
}

board_process::~board_process() {
    stop();
}

bool board_process::start(const board_start& how, std::string* error) {
    int orders[2];
    int events[2];
    if (pipe2(orders, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0) {
        *error = std::string("cannot make pipes: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> words{how.avrsim};
    if (how.virtual_time) {
        words.push_back("--virtual-time");
    } else {
        words.insert(words.end(), {"--link", how.link});
    }
    for (const std::string& pin : how.watched) {
        words.insert(words.end(), {"--watch", pin});
    }
    for (const auto& [channel, mv] : how.adc_mv) {
        words.insert(words.end(), {"--adc", std::to_string(channel) + "=" + std::to_string(mv)});
    }
    for (const auto& [pin, level] : how.inputs) {
        words.insert(words.end(), {"--input", pin + "=" + std::to_string(level)});
    }
    if (how.boot_loader == board_boot_loader::optiboot) {
        words.emplace_back("--boot-loader");
    } else if (how.boot_loader == board_boot_loader::stock_uno) {
        words.emplace_back("--stock-uno-boot-loader");
    }
    if (!how.power_on_ram.empty()) {
        words.insert(words.end(), {"--power-on-ram", how.power_on_ram});
    }
    words.push_back(how.firmware);
    // Its orders on its standard input, its events on its standard output; it ends with robotsim.
    pid_ = start_child({words, orders[0], events[1], SIGTERM});
    // Saved at once, because the two closes may change errno before the message is made.
    const int start_error = errno;
    // The parent must give up the child's ends: while it held the writing end of the events
    // itself, it would never see their end when avrsim exits.
    close(orders[0]);
    close(events[1]);
    // Stored before the check for failure, so that stop() or the destructor closes them in either
    // case.
    orders_ = orders[1];
    events_ = events[0];
    if (pid_ < 0) {
        *error = std::string("cannot start avrsim: ") + std::strerror(start_error);
        return false;
    }
    return wait_ready(error);
}

// avrsim's first line, "ready PTY", says that the board runs and its link is there.
bool board_process::wait_ready(std::string* error) {
    // Reads one byte at a time so as to take nothing beyond the newline: events that follow
    // directly stay in the pipe for the first real read. The time limit applies to each wait for a
    // byte, not to the whole line.
    std::string line;
    char c = 0;
    while (line.size() < PATH_MAX) {
        pollfd ready{events_, POLLIN, 0};
        const int n = poll(&ready, 1, ready_within_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || read(events_, &c, 1) != 1) {
            *error = "the emulated board did not start (is avrsim built? see its messages above)";
            stop();
            return false;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    // Only now, since the loop above relies on poll and single reads; read_events() needs a read
    // that returns when the pipe is empty instead of blocking.
    fcntl(events_, F_SETFL, O_NONBLOCK);
    if (line == "ready") {
        return true;  // in virtual time: no serial line of its own
    }
    wire_ = open(line.starts_with("ready ") ? line.c_str() + 6 : "",
                 O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (wire_ < 0 || tcgetattr(wire_, &tio) != 0) {
        *error = "cannot open the emulated board's serial line: " + line;
        stop();
        return false;
    }
    // Raw mode passes each byte unchanged: no echo, no line buffering, no translation of line
    // ends.
    cfmakeraw(&tio);
    static_assert(protocol::baud == 115200, "termios names the line's rate B115200");
    cfsetspeed(&tio, B115200);
    tcsetattr(wire_, TCSANOW, &tio);
    return true;
}

std::vector<pin_event> board_process::read_events() {
    std::vector<pin_event> events;
    char bytes[8192];
    for (;;) {
        const ssize_t n = events_ < 0 ? 0 : read(events_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Usually the pipe is just empty for now; the run may still be under way, so waiting_
        // stays as it is.
        if (n < 0) {
            break;
        }
        if (n == 0) {
            if (events_ >= 0) {
                close(events_);
                events_ = -1;
            }
            waiting_ = false;
            break;
        }
        take_lines({bytes, static_cast<std::size_t>(n)}, &events);
    }
    return events;
}

void board_process::start_run(std::uint64_t cycle, bool until_reply) {
    order((until_reply ? "answer " : "run ") + std::to_string(cycle) + "\n");
    // With the event pipe already closed no answer can come, so finish_run() then returns at once.
    waiting_ = events_ >= 0;
}

std::vector<pin_event> board_process::run_to(std::uint64_t cycle) {
    start_run(cycle, false);
    return finish_run();
}

// Blocks without a time limit until take_lines() meets the "ran" line or the pipe ends. The
// descriptor is non-blocking, so a read after an interrupted poll may find nothing and goes round
// again.
std::vector<pin_event> board_process::finish_run() {
    std::vector<pin_event> events;
    char bytes[8192];
    while (waiting_ && events_ >= 0) {
        pollfd ready{events_, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
            break;
        }
        const ssize_t n = read(events_, bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            close(events_);
            events_ = -1;
            break;
        }
        take_lines({bytes, static_cast<std::size_t>(n)}, &events);
    }
    waiting_ = false;
    return events;
}

// A read may end in the middle of a line, so the rest is kept in partial_ for the next call: "120
// PD" and then "4 1\n" make one event. "ran 16000" sets cycle_ to 16000 and ends the wait; lines
// that fit neither form are dropped.
void board_process::take_lines(std::string_view bytes, std::vector<pin_event>* events) {
    for (char c : bytes) {
        if (c != '\n') {
            partial_ += c;
            continue;
        }
        pin_event event;
        if (partial_.starts_with("ran ")) {
            std::from_chars(partial_.data() + 4, partial_.data() + partial_.size(), cycle_);
            waiting_ = false;
        } else if (parse_event(partial_, &event)) {
            events->push_back(std::move(event));
        }
        partial_.clear();
    }
}

void board_process::send(std::span<const std::uint8_t> bytes) {
    send_as("rx", bytes);
}

void board_process::send_with_framing_errors(std::span<const std::uint8_t> bytes) {
    send_as("rxfe", bytes);
}

void board_process::send_as(const char* order_name, std::span<const std::uint8_t> bytes) {
    // Lines of a few hundred bytes, well within what avrsim takes as one order.
    constexpr std::size_t per_line = 512;
    // 1100 bytes go out as three orders of 512, 512 and 76 bytes; an empty span sends none.
    for (std::size_t at = 0; at < bytes.size(); at += per_line) {
        std::string line = order_name;
        for (std::uint8_t byte : bytes.subspan(at, std::min(per_line, bytes.size() - at))) {
            // A space, two digits and the terminating zero fill the four characters exactly.
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", byte);
            line += hex;
        }
        order(line + "\n");
    }
}

// A pipe may take only part of a line, so the rest is written until the order is whole; a cut
// order would run into the next one.
void board_process::order(const std::string& line) {
    std::size_t done = 0;
    while (orders_ >= 0 && done < line.size()) {
        const ssize_t n = write(orders_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // avrsim has gone; its events end too
        }
        done += static_cast<std::size_t>(n);
    }
}

// Like the other short orders below, this returns without waiting for an answer; the single pipe
// keeps orders in the sequence of the calls.
void board_process::hold(std::uint64_t cycles) {
    order("hold " + std::to_string(cycles) + "\n");
}

void board_process::press_reset() {
    order("reset\n");
}

void board_process::stall(std::uint64_t cycles) {
    order("stall " + std::to_string(cycles) + "\n");
}

void board_process::set_input(const std::string& pin, int level) {
    order("input " + pin + " " + std::to_string(level) + "\n");
}

void board_process::set_adc(int channel, unsigned millivolts) {
    order("adc " + std::to_string(channel) + " " + std::to_string(millivolts) + "\n");
}

// Can be called repeatedly, as after a failed start and again from the destructor: closed
// descriptors and the collected child are marked -1 and passed over.
void board_process::stop() {
    // The end of its orders ends avrsim; with its events no longer read, a write it is blocked
    // in fails instead of waiting.
    for (int* fd : {&orders_, &events_, &wire_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (pid_ > 0) {
        int status = 0;
        // Blocks until the child has exited, so no zombie is left; a signal only restarts the
        // wait.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}
