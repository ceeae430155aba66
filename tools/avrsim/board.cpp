// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "board.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <avr_adc.h>
#include <avr_extint.h>
#include <avr_ioport.h>
#include <avr_watchdog.h>
#include <sim_avr.h>
#include <sim_cycle_timers.h>
#include <sim_elf.h>
#include <sim_io.h>
#include <sim_time.h>

namespace {

constexpr char mcu_name[] = "atmega328p";
constexpr std::uint32_t clock_hz = 16'000'000;
constexpr std::uint32_t tick_us = 1000;
// How far the board may run ahead of the wall clock before a tick waits.
constexpr std::int64_t lead_ns = 1'000'000;
// Bytes from the pseudo-terminal waiting for the line, as in the USB-serial chip's buffer; more
// stay in the pseudo-terminal.
constexpr std::size_t most_waiting = 4096;
// The ATmega328P's MCUSR, the reset flags, in data space.
constexpr std::uint16_t mcusr = 0x54;
// Where optiboot passes the reset flags on: r2, in data space as every register.
constexpr std::uint16_t boot_loader_register = 2;
// The watchdog's control register, and the bits of it a boot loader writes to turn it off: the
// change enable with WDE, then 0 within four cycles.
constexpr std::uint16_t wdtcsr = 0x60;
constexpr std::uint8_t wdtcsr_change_enable = 0x18;  // WDCE | WDE
// A boot loader waiting for a programmer: the watchdog at 1 s (WDE | WDP2 | WDP1), reset only.
constexpr std::uint8_t wdtcsr_boot_loader_wait = 0x0E;
// MCUSR's flag of a reset by the reset pin.
constexpr std::uint8_t extrf = 0x02;
// Where the ATmega328P's static RAM starts in data space.
constexpr std::uint16_t ram_start = 0x100;
// Ports B, C and D: PIN, DDR and PORT one after the other in data space from PINB.
constexpr std::uint16_t pinb = 0x23;

std::uint16_t port_register(char port, int which) {
    return static_cast<std::uint16_t>(pinb + 3 * (port - 'B') + which);
}

volatile std::sig_atomic_t signalled = 0;

void on_signal(int) {
    signalled = 1;
}

// simavr's own messages go to standard error, and only its errors: standard output carries the
// pin events, and its warnings are about register writes it does not model (a compare value
// set before the timer's mode, which the chip takes as it is).
void sleep_not(avr_t*, avr_cycle_count_t) {}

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
      pins_(options.watched, events_),
      uart_(
          [this](std::uint8_t byte, std::uint64_t cycle) {
              if (pty_) {
                  pty_->send(byte);
              } else {
                  events_.add(cycle, "TXD", byte);
              }
          },
          [this] {
              // A sleep of the firmware would run on past the end of the reply.
              if (until_sent_) {
                  avr_cycle_timer_register(avr_, 1, on_stop, this);
              }
          }),
      control_(board_orders{
          [this](adc_setting setting) { set_adc(setting); },
          [this](input_setting setting) { set_input(setting); }, [this] { quit(); },
          [this] { press_reset(); },
          options.virtual_time
              ? std::function<void(std::uint64_t, bool)>(
                    [this](std::uint64_t cycle, bool until_sent) { run_to(cycle, until_sent); })
              : nullptr,
          options.virtual_time
              ? std::function<void(const std::vector<std::uint8_t>&, bool)>(
                    [this](const std::vector<std::uint8_t>& bytes, bool stop_bit_low) {
                        uart_.receive(bytes, avr_->cycle, stop_bit_low);
                    })
              : nullptr,
          options.virtual_time ? std::function<void(std::uint64_t, bool)>(
                                     [this](std::uint64_t cycles, bool interrupts_run) {
                                         hold(cycles, interrupts_run);
                                     })
                               : nullptr}) {}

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
    for (std::size_t at = ram_start; at <= avr_->ramend; ++at) {
        avr_->data[at] = options_.power_on_ram[(at - ram_start) % options_.power_on_ram.size()];
    }
    avr_->vcc = avr_->avcc = avr_->aref = options_.vcc_mv;
    avr_->log = LOG_ERROR;
    avr_->custom.data = this;
    avr_->sleep = options_.virtual_time ? sleep_not : on_sleep;
    // simavr checks INT0 and INT1 at every cycle while their pins are low and EICRA asks for
    // low-level triggering (its reset value), enabled or not: that alone slows the board several
    // times. Level triggering as edges instead.
    for (std::uint8_t interrupt = 0; interrupt < 2; ++interrupt) {
        avr_extint_set_strict_lvl_trig(avr_, interrupt, 0);
    }
    if (!options_.virtual_time) {
        pty_.emplace();
        if (!pty_->open(options_.link, error)) {
            return false;
        }
    }
    if (!uart_.attach(avr_, error) || !pins_.attach(avr_, error)) {
        return false;
    }
    for (adc_setting setting : options_.adc) {
        set_adc(setting);
    }
    apply_inputs();
    core_run_ = avr_->run;
    run_instructions_in_a_row(avr_);
    mcu_reset_ = avr_->reset;
    avr_->reset = on_reset;
    reset_flags_ = avr_->data[mcusr];
    avr_register_io_write(avr_, mcusr, on_reset_flags_write, this);
    for (avr_io_t* io = avr_->io_port; io != nullptr; io = io->next) {
        if (std::strcmp(io->kind, "watchdog") == 0) {
            watchdog_ = reinterpret_cast<avr_watchdog_t*>(io);  // its first member
        }
    }
    if (watchdog_ == nullptr) {
        *error = "this simavr's ATmega328P has no watchdog";
        return false;
    }
    avr_irq_register_notify(watchdog_->watchdog.irq + AVR_INT_IRQ_PENDING, on_watchdog_interrupt,
                            this);
    start_as_boot_loader_does();
    return true;
}

bool board::run() {
    start_ = std::chrono::steady_clock::now();
    const bool ran = options_.virtual_time ? run_in_virtual_time() : run_in_real_time();
    events_.flush();
    if (!ran) {
        std::fprintf(stderr, "avrsim: the firmware crashed at %.6f s\n", board_seconds());
    }
    return ran;
}

bool board::crashed() const {
    return avr_->state == cpu_Crashed;
}

bool board::run_in_real_time() {
    std::printf("ready %s\n", pty_->slave_path().c_str());
    std::fflush(stdout);
    avr_cycle_timer_register_usec(avr_, tick_us, on_tick, this);
    int state = cpu_Running;
    while (!quitting_ && state != cpu_Done && state != cpu_Crashed) {
        state = avr_run(avr_);
    }
    return state != cpu_Crashed;
}

bool board::run_in_virtual_time() {
    events_.add_line("ready");
    events_.flush();
    while (!quitting_ && !run_ended_by_signal()) {
        control_.read_from(STDIN_FILENO);
    }
    return !crashed();
}

// The board stops at the end of the instruction under way at `cycle`, or earlier if the firmware
// has ended; a sleep of the firmware ends there too, as the timer set for it is due.
void board::run_to(std::uint64_t cycle, bool until_sent) {
    if (cycle > avr_->cycle) {
        avr_cycle_timer_register(avr_, cycle - avr_->cycle, on_stop, this);
    }
    until_sent_ = until_sent;
    run_end_ = cycle;
    const unsigned long sent_before = uart_.bytes_out();
    while (avr_->cycle < cycle && avr_->state != cpu_Done && avr_->state != cpu_Crashed &&
           !quitting_) {
        if (until_sent && uart_.bytes_out() != sent_before && !uart_.sending()) {
            break;
        }
        avr_run(avr_);
    }
    until_sent_ = false;
    run_end_ = 0;
    events_.add_line("ran " + std::to_string(avr_->cycle));
    events_.flush();
    if (crashed()) {
        quit();
    }
}

// simavr's core runs one instruction per step unless told otherwise (its reset, a watchdog's
// too, sets that bound again with the cycle timers): each instruction then costs a step of its
// own, with its call of the cycle timers and a turn of the board's run. Unbounded, a step runs
// instructions on for as long as no cycle timer is due and no interrupt is to be looked at (one
// pending, or a sei's instruction of delay), which is where a step of one instruction would have
// done anything more; simavr shortens the step whenever a timer is set meanwhile (a write to a
// timer's register, a byte into UDR). So the board runs to the same cycles and changes its pins
// at the same ones, in 0.6 of the time.
void board::run_instructions_in_a_row(avr_t* avr) {
    avr->run_cycle_limit = std::numeric_limits<avr_cycle_count_t>::max();
}

std::uint64_t board::on_stop(avr_t*, std::uint64_t, void*) {
    return 0;
}

// simavr calls the chip's own reset function in the middle of its reset, once it has cleared the
// registers and dropped every cycle timer, the board's among them, and before the peripherals
// reset (the watchdog's sets WDRF then): what depends on them is set up again at the first
// instruction. A reset ends a hold. The chip keeps its reset flags through a reset, where simavr
// clears them with every other register: only a power-on or the firmware clears them.
void board::on_reset(avr_t* avr) {
    auto* self = static_cast<board*>(avr->custom.data);
    if (self->mcu_reset_ != nullptr) {
        self->mcu_reset_(avr);
    }
    avr->data[mcusr] = self->reset_flags_ | (self->pin_reset_ ? extrf : 0);
    self->pin_reset_ = false;
    run_instructions_in_a_row(avr);
    self->held_until_ = 0;
    self->reset_cycle_ = avr->cycle;
    avr_cycle_timer_register(avr, 0, on_reset_done, self);
}

// After a reset every pin is an input, whose level is unknown until the firmware drives it.
std::uint64_t board::on_reset_done(avr_t* avr, std::uint64_t, void* param) {
    auto* self = static_cast<board*>(param);
    self->reset_flags_ = avr->data[mcusr];
    self->events_.add(self->reset_cycle_, "RESET", self->reset_flags_);
    self->start_as_boot_loader_does();
    self->apply_inputs();
    self->uart_.after_reset();
    self->pins_.forget_levels();
    if (self->run_end_ > avr->cycle) {
        avr_cycle_timer_register(avr, self->run_end_ - avr->cycle, on_stop, self);
    }
    if (!self->options_.virtual_time) {
        avr_cycle_timer_register_usec(avr, tick_us, on_tick, self);
    }
    return 0;
}

void board::on_reset_flags_write(avr_t* avr, std::uint16_t addr, std::uint8_t value, void* param) {
    avr->data[addr] = value;
    static_cast<board*>(param)->reset_flags_ = value;
}

void board::hold(std::uint64_t cycles, bool interrupts_run) {
    held_until_ = avr_->cycle + cycles;
    held_takes_interrupts_ = interrupts_run;
    if (avr_->run == core_run_) {
        avr_->run = run_held;
    }
}

// The core's step while it is held: the timers due now run, and the clock moves on to the next
// one or to the hold's end, as simavr moves it through a sleep, but the main program runs no
// instruction. In a stall an interrupt is taken as the core takes it, and its handler runs as
// usual to its return, where the main program stands still again; in a hold none is taken. A
// reset, which the watchdog makes at the next step by putting a step of its own in place of this
// one, ends either.
void board::run_held(avr_t* avr) {
    auto* self = static_cast<board*>(avr->custom.data);
    if (avr->cycle >= self->held_until_) {
        avr->run = self->core_run_;
        self->core_run_(avr);
        return;
    }
    if (self->held_takes_interrupts_ && avr->interrupts.running_ptr > 0) {
        // One instruction of the handler: a step of many would run on past a return that leaves
        // the interrupts enabled (an interruptible handler's) into the main program.
        avr->run_cycle_limit = 1;
        avr->run_cycle_count = 1;
        self->core_run_(avr);
        run_instructions_in_a_row(avr);
        return;
    }
    const std::uint64_t next = avr_cycle_timer_process(avr);
    if (avr->run != run_held) {
        return;
    }
    if (self->held_takes_interrupts_ && avr->sreg[S_I] != 0 && avr->interrupt_state != 0) {
        avr_service_interrupts(avr);
        if (avr->interrupts.running_ptr > 0) {
            avr->state = cpu_Running;
            return;
        }
    }
    avr->cycle = std::min(avr->cycle + next, self->held_until_);
}

// A time-out has raised the watchdog's interrupt (or its handler has just been entered, which
// takes the interrupt back). With the reset enabled too, the next time-out resets the chip unless
// the handler runs first: simavr schedules that time-out once this returns, and the board reads
// it then.
void board::on_watchdog_interrupt(avr_irq_t*, std::uint32_t raised, void* param) {
    auto* self = static_cast<board*>(param);
    avr_cycle_timer_cancel(self->avr_, on_watchdog_timeout, self);
    if (raised != 0 && self->watchdog_interrupt_waits()) {
        avr_cycle_timer_register(self->avr_, 0, on_watchdog_rescheduled, self);
    }
}

std::uint64_t board::on_watchdog_rescheduled(avr_t* avr, std::uint64_t, void* param) {
    auto* self = static_cast<board*>(param);
    if (const auto due = self->watchdog_due()) {
        avr_cycle_timer_register(avr, *due - avr->cycle, on_watchdog_timeout, self);
    }
    return 0;
}

// At the next time-out the board expected, `when`: a feed of the watchdog meanwhile has moved it,
// and a change of its mode may have ended the wait. simavr's own step at a time-out schedules the
// one after; at the same cycle the board's may come before it or after it.
std::uint64_t board::on_watchdog_timeout(avr_t* avr, std::uint64_t when, void* param) {
    auto* self = static_cast<board*>(param);
    const auto due = self->watchdog_due();
    if (!due || !self->watchdog_interrupt_waits()) {
        return 0;
    }
    if (*due > when && *due != when + self->watchdog_->cycle_count) {
        return *due;
    }
    // As simavr's watchdog resets the chip: at the next step, with WDRF set by its reset.
    self->watchdog_->reset_context.avr_run = avr->run;
    self->watchdog_->reset_context.wdrf = 1;
    avr->run = reset_by_watchdog;
    return 0;
}

void board::reset_by_watchdog(avr_t* avr) {
    avr_reset(avr);
}

// At the next step, as the watchdog's reset: the core's own step comes back with the reset,
// which ends a hold.
void board::press_reset() {
    pin_reset_ = true;
    avr_->run = reset_by_pin;
}

void board::reset_by_pin(avr_t* avr) {
    avr->run = static_cast<board*>(avr->custom.data)->core_run_;
    avr_reset(avr);
}

// Interrupt and system reset mode, and the interrupt raised but not run.
bool board::watchdog_interrupt_waits() const {
    return avr_regbit_get(avr_, watchdog_->wde) != 0 &&
           avr_regbit_get(avr_, watchdog_->watchdog.enable) != 0 &&
           avr_regbit_get(avr_, watchdog_->watchdog.raised) != 0;
}

// The cycle of the watchdog's next time-out, while it runs. simavr keeps it as a cycle timer of
// the watchdog's; the other one the watchdog may have, the end of the four cycles in which its
// settings may change, is never due later.
std::optional<std::uint64_t> board::watchdog_due() const {
    std::optional<std::uint64_t> due;
    for (const avr_cycle_timer_slot_t* t = avr_->cycle_timers.timer; t != nullptr; t = t->next) {
        if (t->param == watchdog_ && (!due || t->when > *due)) {
            due = t->when;
        }
    }
    return due;
}

// A write as the core's would be: through the register's handler, if it has one.
void board::write_io(std::uint16_t addr, std::uint8_t value) {
    const auto& handler = avr_->io[AVR_DATA_TO_IO(addr)].w;
    if (handler.c != nullptr) {
        handler.c(avr_, addr, value, handler.param);
    } else {
        avr_->data[addr] = value;
    }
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

// What optiboot does before it starts the firmware: MCUSR read and cleared (from 4.6 on its
// flags passed on in r2), and the watchdog turned off, which the chip allows once WDRF is clear.
// After a reset by the reset pin it waits for a programmer instead, its watchdog set to reset
// the chip a second later, after which it starts the firmware.
void board::start_as_boot_loader_does() {
    if (options_.start == boot_loader::none) {
        return;
    }
    const std::uint8_t flags = avr_->data[mcusr];
    avr_->data[mcusr] = 0;
    reset_flags_ = 0;
    write_io(wdtcsr, wdtcsr_change_enable);
    if ((flags & extrf) != 0) {
        write_io(wdtcsr, wdtcsr_boot_loader_wait);
        hold(~std::uint64_t(0) - avr_->cycle, false);
        return;
    }
    write_io(wdtcsr, 0);
    if (options_.start == boot_loader::optiboot) {
        avr_->data[boot_loader_register] = flags;
    }
}

void board::set_input(input_setting setting) {
    auto& inputs = options_.inputs;
    std::erase_if(inputs, [&](const input_setting& s) {
        return s.pin.port == setting.pin.port && s.pin.bit == setting.pin.bit;
    });
    inputs.push_back(setting);
    apply_inputs();
}

// simavr's "external" state of a port is what its input pins read when nothing else drives
// them, in place of the pull-up; the pin itself is set too, with its pin change interrupt, as
// the level reaches it.
void board::apply_inputs() {
    for (const char port : {'B', 'C', 'D'}) {
        avr_ioport_external_t external{};
        external.name = static_cast<unsigned char>(port);
        for (const input_setting& s : options_.inputs) {
            if (s.pin.port != port) {
                continue;
            }
            external.mask |= 1u << s.pin.bit;
            external.value |= static_cast<unsigned>(s.level) << s.pin.bit;
        }
        if (external.mask == 0) {
            continue;
        }
        avr_ioctl(avr_, AVR_IOCTL_IOPORT_SET_EXTERNAL(port), &external);
        const std::uint8_t inputs = static_cast<std::uint8_t>(external.mask) &
                                    static_cast<std::uint8_t>(~avr_->data[port_register(port, 1)]);
        std::uint8_t& pin = avr_->data[port_register(port, 0)];
        pin = static_cast<std::uint8_t>((pin & ~inputs) | (external.value & inputs));
        for (const input_setting& s : options_.inputs) {
            if (s.pin.port == port) {
                avr_raise_irq(avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ(port), s.pin.bit),
                              static_cast<std::uint32_t>(s.level));
            }
        }
    }
}

// simavr moves the clock on by the whole sleep once this returns. A sleep cut short by bytes from
// the peer ends at the cycle the wall clock has reached instead, and the bytes go onto the line
// from there: else a millisecond's worth of them would reach the UART at once.
void board::on_sleep(avr_t* avr, std::uint64_t cycles) {
    auto* self = static_cast<board*>(avr->custom.data);
    self->events_.flush();
    if (!self->wait_until(self->board_ns(avr->cycle + cycles))) {
        return;
    }
    const auto now =
        static_cast<std::uint64_t>(static_cast<double>(self->wall_ns()) * avr->frequency / 1e9);
    const std::uint64_t woke = std::clamp(now, avr->cycle, avr->cycle + cycles);
    self->take_input(woke);
    avr->cycle = woke - 1 - cycles;  // simavr adds the 1 + cycles
}

std::uint64_t board::on_tick(avr_t* avr, std::uint64_t when, void* param) {
    auto* self = static_cast<board*>(param);
    self->take_input(avr->cycle);
    self->take_orders();
    self->events_.flush();
    if (run_ended_by_signal()) {
        self->quit();
    }
    if (self->quitting_) {
        avr->state = cpu_Done;
    }
    const std::int64_t now = self->board_ns(avr->cycle);
    if (now > self->wall_ns() + lead_ns && self->wait_until(now)) {
        self->take_input(avr->cycle);
    }
    return when + avr_usec_to_cycles(avr, tick_us);
}

// What the peer has written goes onto the line from `cycle`.
void board::take_input(std::uint64_t cycle) {
    while (uart_.receiving() < most_waiting) {
        const auto bytes = pty_->take(most_waiting - uart_.receiving());
        if (bytes.empty()) {
            return;
        }
        uart_.receive(bytes, cycle);
    }
}

void board::take_orders() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) > 0) {
        control_.read_from(STDIN_FILENO);
    }
}

// Waits for the wall clock to reach a time of the board, or for bytes from the peer: true when
// they are waiting.
bool board::wait_until(std::int64_t board_time_ns) {
    while (!quitting_ && !run_ended_by_signal()) {
        const std::int64_t left = board_time_ns - wall_ns();
        if (left <= 0) {
            return false;
        }
        const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                               static_cast<long>(left % 1'000'000'000)};
        pollfd fds[] = {{pty_->master(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (ppoll(fds, 2, &timeout, nullptr) <= 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            control_.read_from(STDIN_FILENO);
        }
        if (fds[0].revents != 0) {
            return true;
        }
    }
    return false;
}
