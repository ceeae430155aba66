/*
 * Masks interrupts for a scope.
 */
#include <avr/interrupt.h>
#include <avr/io.h>

#include "../board.h"

interrupt_lock::interrupt_lock() : saved_(SREG) {
    cli();
}

interrupt_lock::~interrupt_lock() {
    SREG = saved_;
}
