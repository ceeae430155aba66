// The measuring build (FIRMWARE_PROBE defined: firmware_probe.elf) shows on two free pins how
// long the chip keeps other interrupts waiting: D13 (PB5) is high while interrupts are masked,
// from the first instruction of a blocking handler's own to its last and through every atomic
// block; D12 (PB4) is high while a handler that lets other interrupts in runs; D11 (PB3) changes
// its level each time the main loop reads a received byte, so that the bytes waiting in the
// receive ring can be counted from outside. The firmware proper has no probe: the guards below are
// empty there.
#pragma once

#include <avr/io.h>

#ifdef FIRMWARE_PROBE
constexpr uint8_t probe_masked_bit = _BV(PB5);
constexpr uint8_t probe_open_bit = _BV(PB4);
constexpr uint8_t probe_read_bit = _BV(PB3);

// Always inlined: one instruction each, where a call would cost the handler a frame.
template <uint8_t bit>
struct probe_guard {
    __attribute__((always_inline)) probe_guard() { PORTB |= bit; }
    __attribute__((always_inline)) ~probe_guard() { PORTB &= uint8_t(~bit); }
};
using masked_probe = probe_guard<probe_masked_bit>;
// A handler whose vector raised the masked probe already: it only drops it at its end.
struct masked_probe_raised {
    __attribute__((always_inline)) ~masked_probe_raised() { PORTB &= uint8_t(~probe_masked_bit); }
};
using open_probe = probe_guard<probe_open_bit>;

inline void probe_pins_init() {
    DDRB |= probe_masked_bit | probe_open_bit | probe_read_bit;
}
inline void probe_byte_read() {
    PINB = probe_read_bit;  // a 1 written to PINB toggles the pin
}
#else
struct masked_probe {
    masked_probe() {}
};
struct masked_probe_raised {
    masked_probe_raised() {}
};
struct open_probe {
    open_probe() {}
};
inline void probe_pins_init() {}
inline void probe_byte_read() {}
#endif
