#include "firmware/avr/battery.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/atomic.h>

#include "firmware/avr/probe.h"
#include "firmware/board.h"
#include "firmware/config.h"

namespace {

// clk/128: a 125 kHz ADC clock, within the 50..200 kHz that gives the full 10 bits; one
// conversion takes about 104 us, started every millisecond by the clock's interrupt.
constexpr uint8_t prescaler = _BV(ADPS2) | _BV(ADPS1) | _BV(ADPS0);
constexpr uint8_t samples = config::battery_samples;
static_assert(samples * 1023ul < 65536, "the sum of the samples fits 16 bits");

uint8_t channel;  // the battery now converting
uint16_t sum[2];
uint8_t count[2];
volatile uint16_t mean[2];  // counts, the mean of `samples` conversions

void select(uint8_t battery) {
    ADMUX = uint8_t(_BV(REFS0) | (config::battery_channels[battery] & 0x0F));
}

}  // namespace

// Each conversion's result goes to its battery's sum; the other battery converts next. The
// first conversion after a change of input is kept: the input settles within the sample time
// behind the 100 nF at the pin. Interrupts stay on: a wheel's step does not wait for this one.
ISR(ADC_vect, ISR_NOBLOCK) {
    const open_probe probe;
    const uint16_t counts = ADC;
    const uint8_t battery = channel;
    sum[battery] = uint16_t(sum[battery] + counts);
    if (++count[battery] == samples) {
        mean[battery] = uint16_t((sum[battery] + samples / 2) / samples);
        sum[battery] = 0;
        count[battery] = 0;
    }
    channel = battery ^ 1;
    select(channel);
}

void battery_init() {
    DIDR0 = uint8_t(_BV(config::battery_channels[0]) | _BV(config::battery_channels[1]));
    select(0);
    // One conversion by hand so that the readings hold a value before the first mean.
    ADCSRA = _BV(ADEN) | _BV(ADSC) | prescaler;
    while (ADCSRA & _BV(ADSC)) {
    }
    mean[0] = ADC;
    select(1);
    ADCSRA = _BV(ADEN) | _BV(ADSC) | prescaler;
    while (ADCSRA & _BV(ADSC)) {
    }
    mean[1] = ADC;
    channel = 0;
    select(0);
    ADCSRA = _BV(ADEN) | _BV(ADIE) | _BV(ADIF) | prescaler;
}

uint16_t board_read_battery(uint8_t battery) {
    uint16_t counts;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        const masked_probe probe;
        counts = mean[battery & 1];
    }
    return counts;
}
