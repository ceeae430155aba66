// bench_floor poll [PORT] | bench_floor buttons GPIO_FILE: the fewest system calls that the
// wake-ups of a program's job take, made for as long as it runs (until it is killed), as the floor
// of the benchmark's CPU rows. A completion wait's poll: empty the input, write a query's 7 bytes
// at once, sleep out the 50 ms reply wait, read what came, sleep 100 ms, on a pseudo-terminal of
// its own that nobody answers (or on PORT, whose master the driver reads to time the polls). The
// push-button loop: read the three levels of the GPIO file that the program reads, and when they
// have changed write the requests of the change at once (a motion's frame while a button is held,
// the stop's two frames when none is), then sleep 100 ms.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "protocol/frame_codec.h"
#include "protocol/gpio_pins.h"
#include "protocol/request_codes.h"

namespace {

void sleep_ms(long ms) {
    const timespec t{ms / 1000, (ms % 1000) * 1'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

// The controller's port, raw as the programs set theirs: the pseudo-terminal `path` names, whose
// master somebody reads, or one of its own that nobody answers.
int own_port(const char* path) {
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (path != nullptr) {
        const int port = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (port < 0 || tcsetattr(port, TCSANOW, &raw) != 0) {
            std::perror(path);
            _exit(2);
        }
        return port;
    }
    int controller = -1;
    int port = -1;
    if (openpty(&controller, &port, nullptr, &raw, nullptr) != 0) {
        std::perror("openpty");
        _exit(2);
    }
    return port;
}

template <std::size_t n>
void write_frames(int port, const protocol::message (&messages)[n]) {
    std::uint8_t bytes[n * protocol::frame_size];
    for (std::size_t i = 0; i < n; ++i) {
        const protocol::frame f = protocol::to_frame(protocol::to_bytes(messages[i]));
        std::memcpy(bytes + i * protocol::frame_size, f.at, protocol::frame_size);
    }
    [[maybe_unused]] const ssize_t sent = write(port, bytes, sizeof bytes);
}

[[noreturn]] void poll_forever(const char* port_path) {
    const int port = own_port(port_path);
    const protocol::message query[] = {{request_runmode_query, 0, 0}};
    std::uint8_t reply[protocol::frame_size];
    for (;;) {
        tcflush(port, TCIFLUSH);
        write_frames(port, query);
        sleep_ms(50);
        [[maybe_unused]] const ssize_t got = read(port, reply, sizeof reply);
        sleep_ms(100);
    }
}

[[noreturn]] void read_buttons_forever(const char* gpio_file) {
    const int port = own_port(nullptr);
    const int gpio = open(gpio_file, O_RDONLY | O_CLOEXEC);
    if (gpio < 0) {
        std::perror(gpio_file);
        _exit(2);
    }
    const protocol::message motion[] = {{request_straight, 30, 30000}};
    const protocol::message stop[] = {{request_stop, 0, 0}, {request_line, 0, 0}};
    char previous[3] = {'1', '1', '1'};
    for (;;) {
        char levels[3] = {'1', '1', '1'};
        const int pins[3] = {protocol::decide_pin, protocol::left_pin, protocol::right_pin};
        for (int i = 0; i < 3; ++i) {
            [[maybe_unused]] const ssize_t n = pread(gpio, &levels[i], 1, pins[i]);
        }
        if (std::memcmp(levels, previous, sizeof levels) != 0) {
            if (std::memchr(levels, '0', sizeof levels) != nullptr) {
                write_frames(port, motion);
            } else {
                write_frames(port, stop);
            }
            std::memcpy(previous, levels, sizeof levels);
        }
        sleep_ms(100);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "poll") == 0) {
        poll_forever(argc == 3 ? argv[2] : nullptr);
    }
    if (argc == 3 && std::strcmp(argv[1], "buttons") == 0) {
        read_buttons_forever(argv[2]);
    }
    std::fputs("usage: bench_floor poll [PORT] | bench_floor buttons GPIO_FILE\n", stderr);
    return 2;
}
