// The registers of a pin of config.h's pin map. Ports B, C and D lie one after the other in I/O
// space, three registers each (PIN, DDR, PORT): with the pin a constant, each use below is one
// sbi, cbi, in or out.
#pragma once

#include <avr/io.h>

#include "firmware/config.h"

static_assert(&PINC - &PINB == 3 && &PIND - &PINB == 6 && &DDRB - &PINB == 1 && &PORTB - &PINB == 2,
              "ports B, C and D as PIN, DDR, PORT in a row");

#define PIN_ALWAYS_INLINE inline __attribute__((always_inline))

PIN_ALWAYS_INLINE volatile uint8_t& input_of(config::pin p) {
    return (&PINB)[3 * (p.port - 'B')];
}
PIN_ALWAYS_INLINE volatile uint8_t& direction_of(config::pin p) {
    return (&PINB)[3 * (p.port - 'B') + 1];
}
PIN_ALWAYS_INLINE volatile uint8_t& output_of(config::pin p) {
    return (&PINB)[3 * (p.port - 'B') + 2];
}
constexpr uint8_t mask_of(config::pin p) {
    return uint8_t(1u << p.bit);
}

PIN_ALWAYS_INLINE void drive_high(config::pin p) {
    output_of(p) |= mask_of(p);
}
PIN_ALWAYS_INLINE void drive_low(config::pin p) {
    output_of(p) &= uint8_t(~mask_of(p));
}
PIN_ALWAYS_INLINE void make_output(config::pin p) {
    direction_of(p) |= mask_of(p);
}
PIN_ALWAYS_INLINE bool is_high(config::pin p) {
    return (input_of(p) & mask_of(p)) != 0;
}

#undef PIN_ALWAYS_INLINE
