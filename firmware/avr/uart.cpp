#include "firmware/avr/uart.h"

#include <avr/interrupt.h>
#include <avr/io.h>

#include "firmware/avr/probe.h"
#include "firmware/avr/wake.h"
#include "firmware/config.h"
#include "protocol/serial_line.h"

namespace {

// Sizes are powers of two so that the indices wrap with a mask. The receive ring holds the bytes
// that come while the main loop does not read: at most one piece of planning (0.4 ms), one frame
// acted on (0.4 ms) and a reply waiting for room in the send ring (a reply's time, 0.6 ms), 1.4 ms
// or 17 bytes, with the frame's own 7 behind them: 24, where 13 is the most seen in a query flood
// among motions at line rate (bench/). The chip's own buffer holds two bytes.
constexpr uint8_t receive_size = 32;
constexpr uint8_t send_size = 32;
static_assert((receive_size & (receive_size - 1)) == 0, "power of two");
static_assert((send_size & (send_size - 1)) == 0, "power of two");

// Double speed: 16 MHz / (8 * 17) = 117647 baud, 2.1 % above 115200, within what a UART takes.
constexpr uint16_t baud_divisor =
    uint16_t((config::cpu_hz + 4 * protocol::baud) / (8 * protocol::baud) - 1);

// Each byte with bit 8 set when bytes were lost just before it.
constexpr uint16_t lost_before = 0x100;
volatile uint16_t received[receive_size];
bool losing;                    // bytes lost since the last one stored; the interrupt's own
volatile uint8_t receive_head;  // written by the interrupt
volatile uint8_t receive_tail;  // written by the main loop
volatile uint8_t outgoing[send_size];
volatile uint8_t send_head;  // written by the main loop
volatile uint8_t send_tail;  // written by the interrupt

// The chip's error flags come with the byte they tell of: a framing error spoils the byte
// itself; the overrun flag says that bytes were lost just before this one, which is whole (the
// chip's buffer was full as they came); a full ring loses the byte now.
inline __attribute__((always_inline)) void store(uint8_t status, uint8_t byte) {
    if (status & (_BV(FE0) | _BV(DOR0))) {
        losing = true;
    }
    if (status & _BV(FE0)) {
        return;
    }
    const uint8_t next = (receive_head + 1) & (receive_size - 1);
    if (next == receive_tail) {
        losing = true;
        return;
    }
    received[receive_head] = uint16_t(byte | (losing ? lost_before : 0));
    receive_head = next;
    losing = false;
}

}  // namespace

// The receive interrupt masks the others only while its vector turns itself off, so that a second
// byte in the chip's buffer waits for this one to be stored: a few instructions, r24 and SREG
// kept in GPIOR1 and GPIOR2 as the wheels' vectors keep them (none of these masked stretches can
// interrupt another). The byte is then taken from the chip and stored with interrupts on, a
// wheel's step let in at once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmisspelled-isr"
extern "C" void receive_byte() __attribute__((interrupt, used));
extern "C" void receive_byte() {
    const uint8_t status = UCSR0A;
    const uint8_t byte = UDR0;
    store(status, byte);
    wake_main_loop();
    cli();
    const masked_probe probe;
    UCSR0B |= _BV(RXCIE0);
}
#pragma GCC diagnostic pop

static_assert(_SFR_MEM_ADDR(UCSR0B) == 0xC1 && RXCIE0 == 7, "the vector's assembly names UCSR0B");
static_assert(_SFR_IO_ADDR(GPIOR1) == 0x2A && _SFR_IO_ADDR(GPIOR2) == 0x2B,
              "the vector's assembly names GPIOR1 and GPIOR2 by address");
#ifdef FIRMWARE_PROBE
static_assert(_SFR_IO_ADDR(PORTB) == 0x05 && probe_masked_bit == _BV(5), "the probe is PB5");
#define RECEIVE_PROBE_RAISE "sbi 0x05, 5\n\t"
#define RECEIVE_PROBE_DROP "cbi 0x05, 5\n\t"
#else
#define RECEIVE_PROBE_RAISE ""
#define RECEIVE_PROBE_DROP ""
#endif
ISR(USART_RX_vect, ISR_NAKED) {
    __asm__ __volatile__(RECEIVE_PROBE_RAISE
                         "out 0x2a, r24\n\t"
                         "in r24, __SREG__\n\t"
                         "out 0x2b, r24\n\t"
                         "lds r24, 0xc1\n\t"
                         "andi r24, 0x7f\n\t"
                         "sts 0xc1, r24\n\t"
                         "in r24, 0x2b\n\t"
                         "out __SREG__, r24\n\t"
                         "in r24, 0x2a\n\t" RECEIVE_PROBE_DROP "jmp receive_byte\n\t");
}

ISR(USART_UDRE_vect) {
    const masked_probe probe;
    if (send_tail == send_head) {
        UCSR0B &= uint8_t(~_BV(UDRIE0));
        return;
    }
    UDR0 = outgoing[send_tail];
    send_tail = (send_tail + 1) & (send_size - 1);
}

void uart_init() {
    // Double speed before the divisor: simavr works out the byte time when the divisor is
    // written (the chip does not care about the order).
    UCSR0A = _BV(U2X0);
    UBRR0 = baud_divisor;
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);
}

uint8_t uart_received() {
    return uint8_t(receive_head - receive_tail) & (receive_size - 1);
}

bool uart_read(uint8_t* byte, bool* after_loss) {
    const uint8_t tail = receive_tail;
    if (tail == receive_head) {
        return false;
    }
    const uint16_t entry = received[tail];
    *byte = uint8_t(entry);
    *after_loss = (entry & lost_before) != 0;
    receive_tail = (tail + 1) & (receive_size - 1);
    probe_byte_read();
    return true;
}

void uart_write(const uint8_t* bytes, uint8_t count) {
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t next = (send_head + 1) & (send_size - 1);
        while (next == send_tail) {
        }
        outgoing[send_head] = bytes[i];
        send_head = next;
        UCSR0B |= _BV(UDRIE0);
    }
}
