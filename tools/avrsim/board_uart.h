// The board's UART0 on its serial line, timed as the ATmega328P times it.
//
// simavr 1.6 counts a parity bit into every frame, so at the firmware's settings a byte takes it
// 11 bits (1,496 cycles) where the chip takes 10 (1,360); its receive buffer holds 64 bytes where
// the chip's holds 2, and it lets the peer wait through XON/XOFF, which a cable does not. Both
// directions are timed here instead, from the chip's registers and the line's own rate:
//
// - Receiving: the peer's bytes go over the line one after another at the line's byte time, with
//   no flow control. Each reaches the UART at the cycle its stop bit ends; the UART holds two in
//   its buffer and a third in its shift register. A byte whose start bit comes while all three
//   places are taken costs the one in the shift register: an overrun. A byte whose stop bit the
//   line brings low (noise on the cable) reaches the buffer all the same, with a framing error.
//   As on the chip, the error flags lie in the buffer with the byte they tell of, and UCSR0A
//   shows those of the byte UDR gives next, until UDR is read: FE that byte's own stop bit, DOR
//   that bytes were lost just before it (it is the first byte to reach the buffer after them).
// - Sending: a byte written to UDR goes into the shift register at once when the transmitter is
//   idle, else once the byte before it is out; UDRE rises as UDR empties, and the byte is out on
//   the line when its stop bit ends, at the byte time that UBRR, U2X and the frame format set.
//
// The line runs at the protocol's baud as the board's USB-serial chip makes it, 8N1: for 115200,
// 16 MHz at double speed divided by 17, 117,647 baud. A byte sent or received by a UART whose byte
// time is more than a receiver tolerates away from that (another rate or frame) is garbled: it is
// lost, and said once.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>

struct avr_t;
struct avr_irq_t;
struct avr_uart_t;
struct avr_int_vector_t;

class board_uart {
  public:
    // Each byte the board has sent, at the cycle its stop bit ended.
    using sent_sink = std::function<void(std::uint8_t byte, std::uint64_t cycle)>;

    // `idle`: the transmitter has sent its last byte and has nothing more.
    board_uart(sent_sink sent, std::function<void()> idle)
        : sent_(std::move(sent)), idle_(std::move(idle)) {}
    board_uart(const board_uart&) = delete;
    board_uart& operator=(const board_uart&) = delete;

    // Takes UART0 over; once the firmware is loaded, before it runs.
    bool attach(avr_t* avr, std::string* error);
    // The peer starts sending these bytes at `cycle` (or once the line is free); with
    // `stop_bit_low`, each of them ends in a low stop bit: a framing error.
    void receive(std::span<const std::uint8_t> bytes, std::uint64_t cycle,
                 bool stop_bit_low = false);
    // Bytes the peer has sent that are still on their way to the UART.
    std::size_t receiving() const { return line_.size(); }
    // After a reset of the chip: the bytes in its receiver and transmitter are gone; the line's
    // go on.
    void after_reset();

    // The byte time that UART0's registers set now, in cycles.
    std::uint64_t uart_byte_cycles() const;

    // A byte is going out, or waiting in UDR to go.
    bool sending() const { return shifted_.has_value(); }
    unsigned long bytes_in() const { return bytes_in_; }  // reached the UART's buffer
    unsigned long bytes_out() const { return bytes_out_; }
    unsigned long overruns() const { return overruns_; }  // bytes lost to them

  private:
    struct received_byte {
        std::uint8_t byte;
        bool framing_error;
    };
    struct error_flags {
        bool framing_error;
        bool overrun_before;
    };
    struct incoming {
        received_byte received;
        std::uint64_t start;  // its start bit
        bool started = false;
    };

    static void on_udr_write(avr_irq_t* irq, std::uint32_t value, void* self);
    static void on_control_write(avr_t* avr, std::uint16_t addr, std::uint8_t v, void* self);
    static void on_vector_return(avr_irq_t* irq, std::uint32_t value, void* self);
    static void on_buffer_empty(avr_irq_t* irq, std::uint32_t value, void* self);
    static std::uint64_t on_receiver(avr_t* avr, std::uint64_t when, void* self);
    static std::uint64_t on_transmitter(avr_t* avr, std::uint64_t when, void* self);
    static std::uint8_t on_status_read(avr_t* avr, std::uint16_t addr, void* self);
    bool in_step() const;
    void say_out_of_step();
    bool take_over_transmitter(std::string* error);
    void keep_simavr_transmitter_waiting();
    std::size_t buffered() const;
    void settle();
    void hand_to_uart(received_byte received);
    void keep_raised(avr_int_vector_t* vector);
    std::optional<std::uint64_t> next_receiver_event() const;
    void schedule_receiver();

    sent_sink sent_;
    std::function<void()> idle_;
    avr_t* avr_ = nullptr;
    avr_uart_t* uart_ = nullptr;
    avr_irq_t* input_ = nullptr;
    std::uint64_t line_byte_ = 0;
    bool warned_ = false;

    std::deque<incoming> line_;
    std::uint64_t line_free_ = 0;        // when the peer's last byte so far ends
    std::optional<received_byte> held_;  // in the receive shift register
    bool overrun_ = false;               // bytes lost since the last one that reached the buffer
    // Each buffered byte's error flags, at its place in simavr's receive FIFO.
    error_flags errors_[64] = {};
    // simavr's own timer of its transmitter, kept waiting.
    std::uint64_t (*simavr_transmitter_)(avr_t*, std::uint64_t, void*) = nullptr;
    // simavr's own reading of UCSR0A, which FE and DOR are set after.
    std::uint8_t (*status_read_)(avr_t*, std::uint16_t, void*) = nullptr;
    void* status_read_param_ = nullptr;

    std::optional<std::uint8_t> udr_;      // written, waiting for the shift register
    std::optional<std::uint8_t> shifted_;  // going out
    std::uint64_t shift_done_ = 0;         // when it is out

    unsigned long bytes_in_ = 0;
    unsigned long bytes_out_ = 0;
    unsigned long overruns_ = 0;
};
