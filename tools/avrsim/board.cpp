// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "board.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "avr_adc.h"
#include "avr_extint.h"
#include "sim_avr.h"
#include "sim_elf.h"
#include "sim_io.h"
#include "sim_time.h"

namespace {

constexpr char mcu_name[] = "atmega328p";
constexpr std::uint32_t clock_hz = 16'000'000;
constexpr std::uint32_t tick_us = 1000;
// How far the board may run ahead of the wall clock before a tick waits.
constexpr std::int64_t lead_ns = 1'000'000;

volatile std::sig_atomic_t signalled = 0;

void on_signal(int) {
    signalled = 1;
}

// simavr's own messages go to standard error, and only its errors: standard output carries the
// pin events, and its warnings are about register writes it does not model (a compare value
// set before the timer's mode, which the chip takes as it is).
void log_to_stderr(avr_t*, const int level, const char* format, va_list args) {
    if (level <= LOG_ERROR) {
        std::fputs("avrsim: ", stderr);
        std::vfprintf(stderr, format, args);
    }
}

}  // namespace

void end_run_on_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool run_ended_by_signal() {
    return signalled != 0;
}

board::board(const avrsim_options& options)
    : options_(options),
      pins_(options.watched),
      control_([this](adc_setting setting) { set_adc(setting); }, [this] { quit(); }) {}

board::~board() {
    if (avr_ != nullptr) {
        avr_terminate(avr_);
    }
}

bool board::load(std::string* error) {
    avr_global_logger_set(log_to_stderr);
    // The firmware image is large: off the stack.
    auto firmware = std::make_unique<elf_firmware_t>();
    if (elf_read_firmware(options_.firmware.c_str(), firmware.get()) != 0) {
        *error = "cannot read the firmware " + options_.firmware;
        return false;
    }
    avr_ = avr_make_mcu_by_name(mcu_name);
    if (avr_ == nullptr) {
        *error = "this simavr has no ATmega328P";
        return false;
    }
    avr_init(avr_);
    firmware->frequency = clock_hz;
    avr_load_firmware(avr_, firmware.get());
    // The board holds its own copies now.
    for (std::uint8_t* copy :
         {firmware->flash, firmware->eeprom, firmware->fuse, firmware->lockbits}) {
        std::free(copy);
    }
    avr_->vcc = avr_->avcc = avr_->aref = options_.vcc_mv;
    avr_->log = LOG_ERROR;
    avr_->custom.data = this;
    avr_->sleep = on_sleep;
    // simavr checks INT0 and INT1 at every cycle while their pins are low and EICRA asks for
    // low-level triggering (its reset value), enabled or not: that alone slows the board several
    // times. Level triggering as edges instead.
    for (std::uint8_t interrupt = 0; interrupt < 2; ++interrupt) {
        avr_extint_set_strict_lvl_trig(avr_, interrupt, 0);
    }
    if (!uart_.open(options_.link, error) || !pins_.attach(avr_, error)) {
        return false;
    }
    uart_.attach(avr_);
    for (adc_setting setting : options_.adc) {
        set_adc(setting);
    }
    return true;
}

bool board::run() {
    std::printf("ready %s\n", uart_.slave_path().c_str());
    std::fflush(stdout);
    start_ = std::chrono::steady_clock::now();
    avr_cycle_timer_register_usec(avr_, tick_us, on_tick, this);
    int state = cpu_Running;
    while (!quitting_ && state != cpu_Done && state != cpu_Crashed) {
        state = avr_run(avr_);
    }
    pins_.flush();
    if (state == cpu_Crashed) {
        std::fprintf(stderr, "avrsim: the firmware crashed at %.6f s\n", board_seconds());
        return false;
    }
    return true;
}

double board::board_seconds() const {
    return static_cast<double>(board_ns(avr_->cycle)) / 1e9;
}

double board::wall_seconds() const {
    return static_cast<double>(wall_ns()) / 1e9;
}

std::int64_t board::board_ns(std::uint64_t cycle) const {
    return static_cast<std::int64_t>(avr_cycles_to_nsec(avr_, cycle));
}

std::int64_t board::wall_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
}

void board::set_adc(adc_setting setting) {
    avr_raise_irq(avr_io_getirq(avr_, AVR_IOCTL_ADC_GETIRQ, ADC_IRQ_ADC0 + setting.channel),
                  setting.millivolts);
}

void board::on_sleep(avr_t* avr, std::uint64_t cycles) {
    auto* self = static_cast<board*>(avr->custom.data);
    self->pins_.flush();
    self->wait_until(self->board_ns(avr->cycle + cycles));
}

std::uint64_t board::on_tick(avr_t* avr, std::uint64_t when, void* param) {
    auto* self = static_cast<board*>(param);
    self->uart_.pump();
    self->take_orders();
    self->pins_.flush();
    if (run_ended_by_signal()) {
        self->quit();
    }
    if (self->quitting_) {
        avr->state = cpu_Done;
    }
    const std::int64_t now = self->board_ns(avr->cycle);
    if (now > self->wall_ns() + lead_ns) {
        self->wait_until(now);
    }
    return when + avr_usec_to_cycles(avr, tick_us);
}

void board::take_orders() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) > 0) {
        control_.read_from(STDIN_FILENO);
    }
}

// Waits for the wall clock to reach a time of the board, or for bytes from the peer.
void board::wait_until(std::int64_t board_time_ns) {
    while (!quitting_ && !run_ended_by_signal()) {
        const std::int64_t left = board_time_ns - wall_ns();
        if (left <= 0) {
            return;
        }
        const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                               static_cast<long>(left % 1'000'000'000)};
        pollfd fds[] = {{uart_.master(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (ppoll(fds, 2, &timeout, nullptr) <= 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            control_.read_from(STDIN_FILENO);
        }
        if (fds[0].revents != 0) {
            uart_.pump();
            return;
        }
    }
}
