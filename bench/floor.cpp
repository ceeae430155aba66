// bench_floor poll | bench_floor buttons GPIO_FILE: the fewest system calls that the wake-ups of
// a program's job take, made for as long as it runs (until it is killed), as the floor of the
// benchmark's CPU rows. A completion wait's poll: empty the input, write a query's 7 bytes at
// once, sleep out the 50 ms reply wait, read what came, sleep 100 ms, on a pseudo-terminal of its
// own that nobody answers. The push-button loop: read the three levels of the GPIO file, sleep
// 100 ms.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "frame_codec.h"
#include "gpio_pins.h"
#include "request_codes.h"

namespace {

void sleep_ms(long ms) {
    const timespec t{ms / 1000, (ms % 1000) * 1'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

[[noreturn]] void poll_forever() {
    int controller = -1;
    int port = -1;
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (openpty(&controller, &port, nullptr, &raw, nullptr) != 0) {
        std::perror("openpty");
        _exit(2);
    }
    const protocol::frame query =
        protocol::to_frame(protocol::to_bytes({request_runmode_query, 0, 0}));
    std::uint8_t reply[protocol::frame_size];
    for (;;) {
        tcflush(port, TCIFLUSH);
        [[maybe_unused]] const ssize_t sent = write(port, query.at, sizeof query.at);
        sleep_ms(50);
        [[maybe_unused]] const ssize_t got = read(port, reply, sizeof reply);
        sleep_ms(100);
    }
}

[[noreturn]] void read_buttons_forever(const char* gpio_file) {
    const int gpio = open(gpio_file, O_RDONLY | O_CLOEXEC);
    if (gpio < 0) {
        std::perror(gpio_file);
        _exit(2);
    }
    for (;;) {
        char level = 0;
        for (int pin : {protocol::decide_pin, protocol::left_pin, protocol::right_pin}) {
            [[maybe_unused]] const ssize_t n = pread(gpio, &level, 1, pin);
        }
        sleep_ms(100);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "poll") == 0) {
        poll_forever();
    }
    if (argc == 3 && std::strcmp(argv[1], "buttons") == 0) {
        read_buttons_forever(argv[2]);
    }
    std::fputs("usage: bench_floor poll | bench_floor buttons GPIO_FILE\n", stderr);
    return 2;
}
