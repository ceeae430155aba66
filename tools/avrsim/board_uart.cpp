// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "board_uart.h"

#include <cstdio>
#include <cstring>

#include "protocol/serial_line.h"

#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_cycle_timers.h>
#include <sim_interrupts.h>
#include <sim_io.h>
#include <sim_regbit.h>

namespace {

constexpr std::uint64_t line_bits = 10;  // start, 8 data, stop
// How far apart the two ends' byte times may be before the receiver samples the wrong bits.
constexpr std::uint64_t tolerance_percent = 3;
// UCSR0C's parity mode bits, UPM01:UPM00.
constexpr int parity_shift = 4;
// simavr's own transmitter timer is kept waiting this long: it never runs.
constexpr std::uint64_t never = std::uint64_t{1} << 62;

avr_uart_t* find_uart0(avr_t* avr) {
    for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
        if (std::strcmp(io->kind, "uart") == 0 && reinterpret_cast<avr_uart_t*>(io)->name == '0') {
            return reinterpret_cast<avr_uart_t*>(io);
        }
    }
    return nullptr;
}

}  // namespace

bool board_uart::attach(avr_t* avr, std::string* error) {
    avr_ = avr;
    uart_ = find_uart0(avr);
    if (uart_ == nullptr) {
        *error = "the board has no UART0";
        return false;
    }
    const std::uint64_t line_divisor = (avr->frequency / 8 + protocol::baud / 2) / protocol::baud;
    line_byte_ = line_bits * 8 * line_divisor;
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    // By default simavr sleeps a microsecond at each read of the status register while nothing
    // has arrived and copies the output to its console; the bytes are binary here.
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    if (!take_over_transmitter(error)) {
        return false;
    }
    input_ = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            on_udr_write, this);
    avr_register_io_write(avr, uart_->r_ucsrb, on_control_write, this);
    // FE and DOR belong to the byte that UDR gives next, which simavr's status read knows nothing
    // of.
    static_assert(sizeof errors_ / sizeof errors_[0] == uart_fifo_fifo_size);
    auto& status = avr->io[AVR_DATA_TO_IO(uart_->fe.reg)].r;
    status_read_ = status.c;
    status_read_param_ = status.param;
    status.c = on_status_read;
    status.param = this;
    for (avr_int_vector_t* vector : {&uart_->rxc, &uart_->udrc}) {
        avr_irq_register_notify(vector->irq + AVR_INT_IRQ_RUNNING, on_vector_return, this);
    }
    // simavr says XON when a read has emptied the buffer, or the status is read while it is
    // empty: a byte waiting in the shift register moves in then.
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON),
                            on_buffer_empty, this);
    return true;
}

// simavr raises UDRE one of its byte times after a write to UDR, from a timer of its own that a
// write starts unless it is pending already. Its function is private to simavr: one write before
// the firmware runs brings it out, and it is then left pending for good, so that simavr never
// starts it again and the transmitter here sets UDRE alone.
bool board_uart::take_over_transmitter(std::string* error) {
    const avr_io_addr_t udr = uart_->r_udr;
    auto& slot = avr_->io[AVR_DATA_TO_IO(udr)].w;
    slot.c(avr_, udr, 0, slot.param);
    for (avr_cycle_timer_slot_p timer = avr_->cycle_timers.timer; timer != nullptr;
         timer = timer->next) {
        if (timer->param == uart_) {
            simavr_transmitter_ = timer->timer;
        }
    }
    if (simavr_transmitter_ == nullptr) {
        *error = "this simavr's UART does not time its transmitter as expected";
        return false;
    }
    keep_simavr_transmitter_waiting();
    return true;
}

void board_uart::keep_simavr_transmitter_waiting() {
    avr_cycle_timer_register(avr_, never, simavr_transmitter_, uart_);
    uart_->tx_cnt = 0;
    avr_raise_interrupt(avr_, &uart_->udrc);  // UDR is empty again
}

// simavr's reset empties the UART's buffer and drops every cycle timer, its transmitter's and
// the line's here among them.
void board_uart::after_reset() {
    held_.reset();
    overrun_ = false;
    udr_.reset();
    shifted_.reset();
    keep_simavr_transmitter_waiting();
    schedule_receiver();
}

std::uint64_t board_uart::uart_byte_cycles() const {
    static constexpr int data_bits[] = {5, 6, 7, 8, 8, 8, 8, 9};
    const std::uint64_t divisor =
        avr_regbit_get(avr_, uart_->ubrrl) | (avr_regbit_get(avr_, uart_->ubrrh) << 8);
    const int frame = avr_regbit_get(avr_, uart_->ucsz) | (avr_regbit_get(avr_, uart_->ucsz2) << 2);
    const bool parity = ((avr_->data[uart_->r_ucsrc] >> parity_shift) & 3) != 0;
    const std::uint64_t bits =
        1 + data_bits[frame] + (parity ? 1 : 0) + 1 + avr_regbit_get(avr_, uart_->usbs);
    return bits * (divisor + 1) * (avr_regbit_get(avr_, uart_->u2x) ? 8 : 16);
}

bool board_uart::in_step() const {
    const std::uint64_t uart = uart_byte_cycles();
    const std::uint64_t apart = uart > line_byte_ ? uart - line_byte_ : line_byte_ - uart;
    return apart * 100 <= tolerance_percent * line_byte_;
}

void board_uart::say_out_of_step() {
    if (!warned_) {
        std::fputs(
            "avrsim: UART0 is set to another rate or frame than the line's (115200 8N1): "
            "bytes lost\n",
            stderr);
        warned_ = true;
    }
}

void board_uart::receive(std::span<const std::uint8_t> bytes, std::uint64_t cycle,
                         bool stop_bit_low) {
    for (std::uint8_t byte : bytes) {
        const std::uint64_t start = std::max(cycle, line_free_);
        line_free_ = start + line_byte_;
        line_.push_back({{byte, stop_bit_low}, start});
    }
    schedule_receiver();
}

std::optional<std::uint64_t> board_uart::next_receiver_event() const {
    if (line_.empty()) {
        return std::nullopt;
    }
    return line_.front().started ? line_.front().start + line_byte_ : line_.front().start;
}

void board_uart::schedule_receiver() {
    if (const auto next = next_receiver_event()) {
        avr_cycle_timer_register(avr_, *next > avr_->cycle ? *next - avr_->cycle : 0, on_receiver,
                                 this);
    }
}

std::uint64_t board_uart::on_receiver(avr_t* avr, std::uint64_t, void* param) {
    auto* self = static_cast<board_uart*>(param);
    while (const auto due = self->next_receiver_event()) {
        if (*due > avr->cycle) {
            return *due;
        }
        incoming& head = self->line_.front();
        self->settle();
        if (!head.started) {
            // The shift register is needed for this byte: a whole one still waiting there for
            // room in the buffer is lost.
            head.started = true;
            if (self->held_ && self->buffered() >= 2) {
                self->held_.reset();
                ++self->overruns_;
                self->overrun_ = true;
            }
            continue;
        }
        const received_byte received = head.received;
        self->line_.pop_front();
        if (!self->in_step()) {
            self->say_out_of_step();
        } else if (self->buffered() < 2) {
            self->hand_to_uart(received);
        } else {
            self->held_ = received;
        }
    }
    return 0;
}

std::size_t board_uart::buffered() const {
    return (uart_->input.write - uart_->input.read) & (uart_fifo_fifo_size - 1);
}

// A byte in the shift register moves to the buffer as soon as there is room.
void board_uart::settle() {
    if (held_ && buffered() < 2) {
        const received_byte received = *held_;
        held_.reset();
        hand_to_uart(received);
    }
}

void board_uart::hand_to_uart(received_byte received) {
    if (!avr_regbit_get(avr_, uart_->rxen)) {
        return;  // the receiver is off: the byte goes by
    }
    // simavr's own pacing of the buffer's bytes, which this replaces, counts reads against its
    // byte time since the last byte came: started afresh with each byte, it never holds one back.
    uart_->cycles_per_byte = line_byte_;
    errors_[uart_->input.write] = {received.framing_error, overrun_};
    overrun_ = false;
    avr_raise_irq(input_, received.byte);
    uart_->rx_cnt = 0;
    ++bytes_in_;
    avr_raise_interrupt(avr_, &uart_->rxc);
}

std::uint8_t board_uart::on_status_read(avr_t* avr, std::uint16_t addr, void* param) {
    auto* self = static_cast<board_uart*>(param);
    // simavr's own reading settles the register's other flags.
    if (self->status_read_ != nullptr) {
        self->status_read_(avr, addr, self->status_read_param_);
    }
    const error_flags next =
        self->buffered() > 0 ? self->errors_[self->uart_->input.read] : error_flags{false, false};
    avr_regbit_setto(avr, self->uart_->fe, next.framing_error);
    avr_regbit_setto(avr, self->uart_->dor, next.overrun_before);
    return avr->data[addr];
}

void board_uart::on_udr_write(avr_irq_t*, std::uint32_t value, void* param) {
    auto* self = static_cast<board_uart*>(param);
    const auto byte = static_cast<std::uint8_t>(value);
    avr_t* avr = self->avr_;
    if (!self->shifted_) {
        self->shifted_ = byte;
        self->shift_done_ = avr->cycle + self->uart_byte_cycles();
        avr_cycle_timer_register(avr, self->shift_done_ - avr->cycle, on_transmitter, self);
        avr_raise_interrupt(avr, &self->uart_->udrc);
    } else if (!self->udr_) {
        self->udr_ = byte;
    }
    // A write while UDRE is clear: the chip ignores it.
}

std::uint64_t board_uart::on_transmitter(avr_t* avr, std::uint64_t when, void* param) {
    auto* self = static_cast<board_uart*>(param);
    ++self->bytes_out_;
    if (self->in_step()) {
        self->sent_(*self->shifted_, when);
    } else {
        self->say_out_of_step();
    }
    self->shifted_.reset();
    if (self->udr_) {
        self->shifted_ = self->udr_;
        self->udr_.reset();
        self->shift_done_ = when + self->uart_byte_cycles();
        avr_raise_interrupt(avr, &self->uart_->udrc);
        return self->shift_done_;
    }
    avr_raise_interrupt(avr, &self->uart_->txc);
    self->idle_();
    return 0;
}

// UDRE and RXC ask for their interrupt for as long as they are set, not once: after the
// firmware's handler returns, and when it enables the interrupt, a flag still set asks again.
void board_uart::keep_raised(avr_int_vector_t* vector) {
    if (avr_regbit_get(avr_, vector->raised) && avr_regbit_get(avr_, vector->enable) &&
        !avr_is_interrupt_pending(avr_, vector)) {
        avr_raise_interrupt(avr_, vector);
    }
}

void board_uart::on_control_write(avr_t*, std::uint16_t, std::uint8_t, void* param) {
    auto* self = static_cast<board_uart*>(param);
    self->keep_raised(&self->uart_->rxc);
    self->keep_raised(&self->uart_->udrc);
}

void board_uart::on_buffer_empty(avr_irq_t*, std::uint32_t, void* param) {
    static_cast<board_uart*>(param)->settle();
}

void board_uart::on_vector_return(avr_irq_t*, std::uint32_t running, void* param) {
    if (running != 0) {
        return;
    }
    auto* self = static_cast<board_uart*>(param);
    self->settle();
    self->keep_raised(&self->uart_->rxc);
    self->keep_raised(&self->uart_->udrc);
}
