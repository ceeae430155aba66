// The motor controller: requests from the serial line, each acted on as soon as its frame is
// whole; replies queued at once; asleep whenever there is nothing to do.
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/power.h>
#include <avr/sleep.h>

#include "../dispatch.h"
#include "battery.h"
#include "frame_assembler.h"
#include "servo.h"
#include "stepper.h"
#include "uart.h"

namespace {

void serve(protocol::frame_assembler& requests) {
    uint8_t byte;
    while (uart_read(&byte)) {
        if (requests.feed(byte) != protocol::assembled::frame) {
            continue;
        }
        protocol::message reply;
        if (dispatch(motion_planner, protocol::decode(requests.taken()), &reply)) {
            const protocol::frame out = protocol::encode(reply);
            uart_write(out.at, protocol::frame_size);
        }
        stepper_update();
    }
}

// Idle sleep keeps the UART and the timers going; any interrupt wakes the loop. Interrupts stay
// off from the check to the sleep instruction, so a byte that arrives in between still wakes it.
void sleep_until_interrupt() {
    cli();
    if (uart_input_waiting()) {
        sei();
        return;
    }
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
}

}  // namespace

int main() {
    power_twi_disable();
    power_spi_disable();
    power_timer0_disable();
    set_sleep_mode(SLEEP_MODE_IDLE);
    stepper_init();
    servo_init();
    battery_init();
    uart_init();
    sei();
    protocol::frame_assembler requests;
    for (;;) {
        serve(requests);
        sleep_until_interrupt();
    }
}
