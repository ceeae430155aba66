#include "battery.h"

#include <avr/io.h>

#include "../board.h"
#include "../config.h"

namespace {

// clk/128: a 125 kHz ADC clock, within the 50..200 kHz that gives the full 10 bits; one
// conversion takes about 104 us.
constexpr uint8_t prescaler = _BV(ADPS2) | _BV(ADPS1) | _BV(ADPS0);

uint16_t convert(uint8_t channel) {
    ADMUX = uint8_t(_BV(REFS0) | (channel & 0x0F));
    ADCSRA |= _BV(ADSC);
    while (ADCSRA & _BV(ADSC)) {
    }
    return ADC;
}

}  // namespace

void battery_init() {
    DIDR0 = uint8_t(_BV(config::battery_channels[0]) | _BV(config::battery_channels[1]));
    ADCSRA = _BV(ADEN) | prescaler;
    convert(config::battery_channels[0]);  // the first conversion after enabling settles the ADC
}

uint16_t board_read_battery(uint8_t battery) {
    return convert(config::battery_channels[battery & 1]);
}
