// The motor controller: requests from the serial line, each acted on as soon as its frame is
// whole; replies queued at once; motions planned and the wheels' queues kept filled between
// frames; asleep whenever there is nothing to do; the watchdog fed each time round.
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/power.h>
#include <avr/sleep.h>
#include <avr/wdt.h>

#include "firmware/avr/battery.h"
#include "firmware/avr/clock.h"
#include "firmware/avr/probe.h"
#include "firmware/avr/servo.h"
#include "firmware/avr/stepper.h"
#include "firmware/avr/stop_switch.h"
#include "firmware/avr/uart.h"
#include "firmware/avr/wake.h"
#include "firmware/config.h"
#include "firmware/dispatch.h"
#include "protocol/frame_assembler.h"

namespace {

// The watchdog runs in its interrupt and system reset mode: a time-out raises its interrupt,
// whose handler leaves a mark, and the next time-out resets the chip (the interrupt having
// turned the interrupt enable off). Two time-outs of WDTO_60MS (8K cycles of its 128 kHz
// oscillator each) from the last feed to the reset.
static_assert(config::watchdog_ms == 2 * 60, "two time-outs of the chip's WDTO_60MS");
constexpr uint8_t watchdog_armed = _BV(WDIE) | _BV(WDE) | _BV(WDP1);

// What reset the chip, kept where the C start-up does not clear it.
uint8_t reset_flags __attribute__((section(".noinit")));

// The flags a reset sets in MCUSR: watchdog, brown-out, reset pin, power-on.
constexpr uint8_t reset_flag_bits = _BV(WDRF) | _BV(BORF) | _BV(EXTRF) | _BV(PORF);

// The watchdog's mark: left by its interrupt, where neither a boot loader nor the C start-up
// clears it, for a start after a boot loader that clears MCUSR and passes nothing on. A word
// and its complement, which the memory's state at power-on matches once in 2^32.
struct watchdog_mark {
    uint16_t word;
    uint16_t complement;
};
constexpr uint16_t watchdog_mark_word = 0xC35A;
volatile watchdog_mark watchdog_fired __attribute__((section(".noinit")));

// Takes the bytes that have come so far, acting on each frame they complete, and leaves those
// that come meanwhile for the next time round: under a stream at line rate the planning still
// gets its turn between. True when bytes are left waiting.
bool serve(protocol::frame_assembler& requests) {
    uint8_t byte;
    bool after_loss;
    for (uint8_t n = uart_received(); n != 0 && uart_read(&byte, &after_loss); --n) {
        if (after_loss) {
            requests = protocol::frame_assembler{};  // the frame under way lost bytes: dropped
        }
        if (requests.feed(byte) != protocol::assembled::frame) {
            continue;
        }
        stop_switch_service();  // a trip just now ends the motion first
        protocol::message reply;
        if (dispatch(motion_planner, protocol::decode(requests.taken()), &reply)) {
            const protocol::frame out = protocol::encode(reply);
            uart_write(out.at, protocol::frame_size);
        }
    }
    return uart_received() != 0;
}

// Idle sleep keeps the UART and the timers going, until an interrupt leaves the loop work (the
// clock's at least every 16 milliseconds). Interrupts stay off from the check to the sleep
// instruction (sei takes effect after the instruction that follows it), so an interrupt that
// comes in between still wakes the loop; an interrupt that leaves no work costs the loop only
// this check.
void sleep_until_due() {
    sleep_enable();
    for (;;) {
        cli();
        {
            const masked_probe probe;
            if (main_loop_due) {
                main_loop_due = false;
                break;
            }
        }
        sei();
        sleep_cpu();
    }
    sei();
    sleep_disable();
}

// A feed: the count starts again. If the first time-out came meanwhile (a main loop late by over
// 64 ms), its interrupt has run and turned itself off: armed again, and its mark taken back, for
// no reset follows now.
void feed_watchdog() {
    __asm__ __volatile__("wdr" ::: "memory");
    if ((WDTCSR & _BV(WDIE)) == 0) {
        WDTCSR = watchdog_armed;  // setting WDIE takes no timed sequence
        watchdog_fired.word = 0;
    }
}

#ifdef FIRMWARE_STALL_AT_MS
// The stall build (firmware_stall.elf): once, FIRMWARE_STALL_AT_MS after power-up, the main loop
// stops for FIRMWARE_STALL_MS while the interrupts run on, as a main loop held up would. It feeds
// the watchdog meanwhile, which would otherwise end a stall of over 120 ms by a reset, so that
// what the wheels do by themselves can be seen to its end.
void stall_once() {
    static bool stalled;
    const uint32_t from = clock_ms();
    if (stalled || from < FIRMWARE_STALL_AT_MS) {
        return;
    }
    stalled = true;
    while (clock_ms() - from < FIRMWARE_STALL_MS) {
        wdt_reset();
    }
}
#else
void stall_once() {}
#endif

}  // namespace

volatile bool main_loop_due;

// The first time-out: the mark alone, so that the wheels brake by themselves until the reset;
// other interrupts are let in at once, so that no step waits for it.
ISR(WDT_vect, ISR_NOBLOCK) {
    const open_probe probe;
    watchdog_fired.word = watchdog_mark_word;
    watchdog_fired.complement = uint16_t(~watchdog_mark_word);
}

// The first code after a reset, before the C start-up clears memory and long before main: the
// drivers off and the servo lines low, whatever the boot loader left; the reset cause kept and
// cleared, and the watchdog stopped (after a watchdog reset it would go on running).
//
// The cause: MCUSR, where no boot loader ran or one left it; else what optiboot (from its
// version 4.6 on) passes on in r2 after reading and clearing MCUSR itself. The start-up code
// before this leaves r2 alone, and the firmware's own code never uses it (-ffixed-r2): from here
// on it holds no_cause_passed, which an older boot loader, one that passes nothing on, leaves
// there through a reset. A value with other bits than the four flags is no cause passed on;
// then the watchdog's mark, if it is there, tells of the watchdog, and else the cause is
// unknown: 0. The mark is taken back at once, so that it tells of this reset alone.
constexpr uint8_t no_cause_passed = 0xFF;

extern "C" void early_start() __attribute__((naked, used, section(".init3")));
extern "C" void early_start() {
    uint8_t passed;
    __asm__ __volatile__("mov %0, r2\n\tmov r2, %1" : "=&r"(passed) : "r"(no_cause_passed));
    stepper_pins_safe();
    servo_pins_low();
    probe_pins_init();
    uint8_t flags = MCUSR;
    if (flags == 0 && (passed & uint8_t(~reset_flag_bits)) == 0) {
        flags = passed;
    }
    if (flags == 0 && watchdog_fired.word == watchdog_mark_word &&
        watchdog_fired.complement == uint16_t(~watchdog_mark_word)) {
        flags = _BV(WDRF);
    }
    watchdog_fired.word = 0;
    reset_flags = flags & reset_flag_bits;
    MCUSR = 0;
    wdt_disable();
}

// Interrupts are still off: the two writes of the chip's timed sequence come within its four
// cycles.
static void watchdog_start() {
    __asm__ __volatile__(
        "wdr\n\t"
        "sts %0, %1\n\t"
        "sts %0, %2"
        :
        : "n"(_SFR_MEM_ADDR(WDTCSR)), "r"(uint8_t(_BV(WDCE) | _BV(WDE))), "r"(watchdog_armed)
        : "memory");
}

uint8_t board_reset_cause() {
    return reset_flags;
}

int main() {
    watchdog_start();
    power_twi_disable();
    power_spi_disable();
    set_sleep_mode(SLEEP_MODE_IDLE);
    stepper_init();
    servo_init();
    stop_switch_init();
    clock_init();
    battery_init();
    uart_init();
    sei();
    protocol::frame_assembler requests;
    // Every frame waiting is taken before any planning, and the planning goes a piece at a time
    // (a motion's arithmetic, a round of segments), so that no frame waits behind more than one.
    for (;;) {
        stop_switch_service();
        stall_once();
        const bool waiting = serve(requests);
        const bool more = motion_planner.plan_asked() || stepper_service(clock_ms());
        feed_watchdog();
        if (!waiting && !more) {
            sleep_until_due();
        }
    }
}
