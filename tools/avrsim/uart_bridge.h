// The board's UART behind a pseudo-terminal of its own.
//
// simavr's UART takes a byte at a time and tells through its XON and XOFF signals whether its
// receive buffer has room: bytes from the pseudo-terminal wait here until it has, so none is
// lost however fast the peer writes. Bytes the firmware sends go out as it sends them.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

struct avr_t;
struct avr_irq_t;

class uart_bridge {
  public:
    uart_bridge() = default;
    uart_bridge(const uart_bridge&) = delete;
    uart_bridge& operator=(const uart_bridge&) = delete;
    ~uart_bridge();

    // Makes the pseudo-terminal (raw, as a serial line is) and links `link` to it when given.
    bool open(const std::string& link, std::string* error);
    // Connects to UART0 of the board.
    void attach(avr_t* avr);

    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }
    // Takes what the peer has written and hands the UART as much as it has room for.
    void pump();
    unsigned long bytes_in() const { return bytes_in_; }
    unsigned long bytes_out() const { return bytes_out_; }

  private:
    static void on_output(avr_irq_t* irq, std::uint32_t value, void* self);
    static void on_xon(avr_irq_t* irq, std::uint32_t value, void* self);
    static void on_xoff(avr_irq_t* irq, std::uint32_t value, void* self);
    void feed();

    int master_ = -1;
    // Kept open: without a slave open the master reads EIO whenever the peer has closed its end.
    int slave_ = -1;
    std::string slave_path_;
    std::string link_;
    avr_irq_t* input_ = nullptr;
    bool room_ = false;
    std::deque<std::uint8_t> waiting_;
    unsigned long bytes_in_ = 0;   // handed to the UART
    unsigned long bytes_out_ = 0;  // sent by the firmware
};
