#include "firmware/avr/clock.h"

#include <avr/interrupt.h>
#include <avr/io.h>

#include "firmware/avr/probe.h"
#include "firmware/avr/wake.h"
#include "firmware/config.h"

namespace {

// CTC at clk/64: 250 counts a millisecond.
constexpr uint32_t counts_per_ms = config::cpu_hz / 64 / 1000;
static_assert(counts_per_ms * 64 * 1000 == config::cpu_hz && counts_per_ms <= 256,
              "a whole number of Timer0 counts a millisecond");

volatile uint32_t milliseconds;

// The main loop is woken this often for the watchdog (120 ms) and the drivers' hold; the
// interrupts that leave it other work wake it themselves. A power of two.
constexpr uint8_t wake_every_ms = 16;
static_assert((wake_every_ms & (wake_every_ms - 1)) == 0, "power of two");

}  // namespace

// Each millisecond also starts the next battery conversion (once the ADC is on): by hand
// rather than by the ADC's own trigger on this compare match, which the emulated board lacks.
// Interrupts stay on: a wheel's step does not wait for the clock.
ISR(TIMER0_COMPA_vect, ISR_NOBLOCK) {
    const open_probe probe;
    const uint32_t now = milliseconds + 1;
    milliseconds = now;
    if (clock_wakes_each_ms || (uint8_t(now) & (wake_every_ms - 1)) == 0) {
        wake_main_loop();
    }
    if (ADCSRA & _BV(ADEN)) {
        ADCSRA |= _BV(ADSC);
    }
}

void clock_init() {
    OCR0A = uint8_t(counts_per_ms - 1);
    TCCR0A = _BV(WGM01);
    TCCR0B = _BV(CS01) | _BV(CS00);
    TIMSK0 = _BV(OCIE0A);
}

// Read twice until both reads agree, with interrupts on: the main loop calls this each time
// round, and a wheel's step would wait behind an atomic block. The clock's interrupt cannot come
// twice within two reads, so a read it cut into differs from the one after it.
uint32_t clock_ms() {
    for (;;) {
        const uint32_t first = milliseconds;
        const uint32_t second = milliseconds;
        if (first == second) {
            return first;
        }
    }
}

volatile bool clock_wakes_each_ms;
