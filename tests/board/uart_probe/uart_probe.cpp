// A firmware for the emulated board's tests, where the controller's own firmware cannot go: it
// sets the UART as that one does (115200 baud at double speed, 8N1) and reads it by polling,
// keeping every byte it gets, and a '!' before each that came with the overrun flag (DOR) set
// in UCSR0A, read before the byte as the chip asks. 's' makes it stall for 2 ms without reading,
// as a firmware that keeps its interrupts off too long would; 'e' makes it send back all it has
// kept. 'w' starts the watchdog in its interrupt and system reset mode at 16 ms; the probe keeps
// its interrupts masked throughout, so the interrupt never runs. At its start the probe stops
// the watchdog that a watchdog reset leaves running.
#include <avr/io.h>
#include <avr/wdt.h>
#include <stdint.h>
#include <util/delay.h>

namespace {

constexpr uint8_t most_kept = 64;

void send(uint8_t byte) {
    while ((UCSR0A & _BV(UDRE0)) == 0) {
    }
    UDR0 = byte;
}

}  // namespace

// The chip's timed sequence: the second write within four cycles of the first.
void start_watchdog_interrupt_and_reset() {
    __asm__ __volatile__(
        "wdr\n\t"
        "sts %0, %1\n\t"
        "sts %0, %2"
        :
        : "n"(_SFR_MEM_ADDR(WDTCSR)), "r"(uint8_t(_BV(WDCE) | _BV(WDE))),
          "r"(uint8_t(_BV(WDIE) | _BV(WDE)))
        : "memory");
}

int main() {
    MCUSR = 0;
    wdt_disable();
    UCSR0A = _BV(U2X0);
    UBRR0 = 16;
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    uint8_t kept[most_kept];
    uint8_t count = 0;
    for (;;) {
        uint8_t status;
        while (((status = UCSR0A) & _BV(RXC0)) == 0) {
        }
        const uint8_t byte = UDR0;
        if ((status & _BV(DOR0)) != 0 && count < most_kept) {
            kept[count++] = '!';
        }
        if (count < most_kept) {
            kept[count++] = byte;
        }
        if (byte == 's') {
            _delay_ms(2);
        } else if (byte == 'w') {
            start_watchdog_interrupt_and_reset();
        } else if (byte == 'e') {
            for (uint8_t i = 0; i < count; ++i) {
                send(kept[i]);
            }
            count = 0;
        }
    }
}
