#include "stepper.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/atomic.h>

#include "../board.h"
#include "../config.h"
#include "clock.h"
#include "pins.h"
#include "probe.h"
#include "servo.h"
#include "stop_switch.h"
#include "wake.h"

planner motion_planner;

namespace {

// Both wheels' STEP pins change with one write of their port's input register (a 1 there
// toggles the pin).
static_assert(config::left_step.port == config::right_step.port, "the STEP pins share a port");
#define STEP_TOGGLE input_of(config::left_step)

// Timer2 at clk/8 wraps every 256 counts (128 us): a step further off waits out turns of the
// counter. A compare value is set at least `lead` counts ahead of the counter, so that it is
// written before the counter gets there, whatever other interrupt delays this one.
static_assert(config::cpu_hz / 8 == config::step_timer_hz, "Timer2 runs at clk/8");
constexpr uint16_t lead = 64;  // 32 us, 512 cycles
static_assert(config::step_timer_hz / config::top_step_rate >= 256 + lead,
              "at the top rate the next step is more than a turn of the counter and the lead away");
constexpr uint8_t pulse_cycles =
    uint8_t(uint64_t(config::cpu_hz) * config::step_pulse_ns / 1000000000);

// Segments in a wheel's queue: the one under way and up to three planned after it.
constexpr uint8_t queue_size = 4;

// What the interrupt needs of a segment, worked out when it is queued.
struct timed_segment {
    uint16_t steps;
    uint32_t counts;     // whole timer counts from one step to the next
    uint8_t sixteenths;  // and sixteenths of a count
    bool forward;
};

// The handlers' helpers are always inlined: a call from a handler costs more than their code.
#define ISR_INLINE inline __attribute__((always_inline))

// One wheel's step timing. The main loop fills the queue; the interrupt runs the segment at
// `tail` and frees it when it is done. The rest belongs to the interrupt while the wheel runs.
struct wheel_clock {
    timed_segment queue[queue_size];
    volatile uint8_t head;   // next to fill, written by the main loop only
    volatile uint8_t tail;   // the segment under way, written by the interrupt only
    volatile bool running;   // its compare interrupt on
    volatile uint16_t left;  // steps left in the segment under way
    volatile bool forward;   // of the segment under way
    volatile uint8_t pulse;  // the STEP bit at the next match, 0 while it waits
    const timed_segment* segment;
    uint8_t fraction;  // the sixteenths carried from step to step
    uint32_t waiting;  // counts from this match to the next step
    // The main loop's own: the steps of the segments done since the counts were taken, added up
    // as far as `counted`; where the planning stood before each queued segment.
    int32_t finished;
    uint8_t counted;
    wheel_profile::state before[queue_size];

    bool unfinished() const { return head != tail; }
    bool room() const { return uint8_t(head - tail) < queue_size; }

    // The main loop: adds up the segments done, before their places are filled again.
    void count_done() {
        const uint8_t done = tail;
        for (; counted != done; counted = uint8_t(counted + 1)) {
            const timed_segment& s = queue[counted % queue_size];
            finished += s.forward ? int32_t(s.steps) : -int32_t(s.steps);
        }
    }

    void push(const step_segment& s, const wheel_profile::state& planned_before) {
        count_done();
        before[head % queue_size] = planned_before;
        queue[head % queue_size] = {s.steps, s.interval >> 4, uint8_t(s.interval & 15), s.forward};
        // The segment is whole before the interrupt can see it.
        __asm__ __volatile__("" ::: "memory");
        head = uint8_t(head + 1);
    }

    // In the interrupt, or with it masked: the segment at `tail` under way.
    ISR_INLINE void begin_segment() {
        __asm__ __volatile__("" ::: "memory");
        segment = &queue[tail % queue_size];
        left = segment->steps;
        forward = segment->forward;
    }

    // With the interrupt masked, once count_done() has caught up with `tail`: the signed steps
    // made since the counts were taken.
    int32_t made() const {
        const int32_t in_segment = running ? int32_t(segment->steps - left) : 0;
        return finished + (forward ? in_segment : -in_segment);
    }
    bool counted_up() const { return counted == tail; }
};

wheel_clock left_clock;
wheel_clock right_clock;

}  // namespace

// Whole turns of the counter a wheel still waits out, the compare value staying, before its
// handler proper has more to do; its vector counts them down by itself (see the vectors below).
// Plain names: the vectors' assembly refers to them.
extern "C" {
volatile uint8_t left_turns_to_wait;
volatile uint8_t right_turns_to_wait;
}

namespace {

// Sets the next match on the way to the next step, `w.waiting` counts off: at once when that is
// within a turn of the counter, else as many whole turns on as leave at least the lead (the
// compare value stays; the vector counts all but the first, up to 255 at a time) or, when a
// turn would leave less than the lead, half the way. Each compare value is thus at least `lead`
// ahead of the match that sets it.
template <volatile uint8_t& turns>
ISR_INLINE void wait_on(wheel_clock& w, volatile uint8_t& compare, config::pin step_pin) {
    const uint32_t counts = w.waiting;
    if (counts < 256) {
        compare = uint8_t(compare + uint8_t(counts));
        w.pulse = mask_of(step_pin);
    } else if (counts < 256 + lead) {
        const uint8_t half = uint8_t(counts / 2);
        compare = uint8_t(compare + half);
        w.waiting = counts - half;
    } else {
        const uint32_t whole = (counts - lead) >> 8;  // at least 1
        const uint8_t count = whole > 255 ? 255 : uint8_t(whole);
        w.waiting = counts - (uint32_t(count) << 8);
        turns = uint8_t(count - 1);
    }
}

// What a wheel's match does once its STEP pin went high if `pulse` says this match is a step:
// the step counted, the next match set, STEP low again. Template arguments keep the pins and
// registers constants.
template <uint8_t interrupt_bit, volatile uint8_t& turns>
ISR_INLINE void after_match(wheel_clock& w, volatile uint8_t& compare, uint8_t pulse,
                            config::pin step_pin, config::pin dir_pin) {
    if (pulse == 0) {
        wait_on<turns>(w, compare, step_pin);
        return;
    }
    const bool was_forward = w.forward;
    const uint16_t left = uint16_t(w.left - 1);
    w.left = left;
    if (left == 0) {
        const uint8_t next = uint8_t(w.tail + 1);
        w.tail = next;
        wake_main_loop();  // a place in the queue to fill, or the wheel at rest
        if (next == w.head) {
            TIMSK2 &= uint8_t(~_BV(interrupt_bit));
            w.running = false;
            __builtin_avr_delay_cycles(pulse_cycles);
            STEP_TOGGLE = pulse;
            return;
        }
        w.begin_segment();
    }
    const timed_segment* segment = w.segment;
    uint8_t fraction = uint8_t(w.fraction + segment->sixteenths);
    uint32_t waiting = segment->counts;
    if (fraction >= 16) {
        fraction = uint8_t(fraction - 16);
        ++waiting;
    }
    w.fraction = fraction;
    w.waiting = waiting;
    w.pulse = 0;
    wait_on<turns>(w, compare, step_pin);
    STEP_TOGGLE = pulse;  // STEP low: well over the pulse time since it went high
    if (w.forward != was_forward) {
        // DIR changes between steps, long before the next one.
        if (w.forward) {
            drive_high(dir_pin);
        } else {
            drive_low(dir_pin);
        }
    }
}

// A wheel at rest with steps queued starts `lead` counts from `now`, its first step `wake` counts
// later still: wheels that start together step together.
template <uint8_t interrupt_bit, uint8_t flag_bit>
ISR_INLINE void start(wheel_clock& w, volatile uint8_t& compare, uint8_t now, uint16_t wake,
                      config::pin step_pin, config::pin dir_pin) {
    if (w.running || !w.unfinished()) {
        return;
    }
    w.begin_segment();
    if (w.forward) {
        drive_high(dir_pin);
    } else {
        drive_low(dir_pin);
    }
    w.fraction = 0;
    w.waiting = wake;
    w.pulse = wake == 0 ? mask_of(step_pin) : 0;
    compare = uint8_t(now + lead);
    TIFR2 = _BV(flag_bit);
    w.running = true;
    TIMSK2 |= _BV(interrupt_bit);
}

// One more segment planned and queued, if there is room and something to plan.
bool fill_one(wheel_clock& w, wheel_profile& profile) {
    step_segment s;
    if (!w.room()) {
        return false;
    }
    const wheel_profile::state before = profile.where();
    if (!profile.next(&s)) {
        return false;
    }
    w.push(s, before);
    return true;
}

// A segment more in each wheel's queue, where there is room and something to plan: false once
// neither got one.
bool fill_round() {
    const bool left = fill_one(left_clock, motion_planner.left());
    const bool right = fill_one(right_clock, motion_planner.right());
    return left || right;
}

// A wheel under way keeps the segment it runs and the one queued after it; the segments after
// those are dropped and the planning set back to before the first of them. Planning a segment
// takes the main loop about 230 us, a whole new motion (plan, counts, eight segments) over 2 ms,
// while a segment may be about to end: with only the one under way kept, a wheel could run dry in
// the middle of a motion and stand still for up to 2 ms, and the robot would drive on crooked.
// The one kept after it lasts at least 1/512 s. With the interrupt masked: it may be going on to
// the next segment just now.
constexpr uint8_t kept_on_replan = 2;

void replan(wheel_clock& w, wheel_profile& profile) {
    bool dropped = false;
    uint8_t first = 0;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        const masked_probe probe;
        const uint8_t queued = uint8_t(w.head - w.tail);
        const uint8_t kept = !w.running ? 0 : queued < kept_on_replan ? queued : kept_on_replan;
        first = uint8_t(w.tail + kept);
        if (w.head != first) {
            w.head = first;
            dropped = true;
        }
    }
    if (dropped) {
        profile.resume(w.before[first % queue_size]);
    }
}

// After the drivers were off, a driver's coil current takes a while to build up: a step before
// that is lost. The first step then waits config::driver_wake_us, timed by the wheel's own
// compare unit; on the millisecond clock, that long has surely passed wake_ms counts on.
constexpr uint16_t wake_counts =
    uint16_t(uint64_t(config::driver_wake_us) * config::step_timer_hz / 1000000);
constexpr uint32_t wake_ms = config::driver_wake_us / 1000 + 1;
uint32_t drivers_on_ms;
bool drivers_on;

// The emergency stop's interrupt turns the drivers off by itself: while it holds they stay off.
// The pin is written only when the main loop changes its mind, so that the interrupts are
// masked for it only then.
void drivers(bool on, uint32_t now_ms) {
    if (on == drivers_on) {
        return;
    }
    if (on) {
        drivers_on_ms = now_ms;
    }
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        const masked_probe probe;
        drivers_on = on && !stop_switch_stopped();
        if (drivers_on) {
            drive_low(config::driver_enable);
        } else {
            drive_high(config::driver_enable);
        }
    }
}

driver_hold hold(config::hold_after_rest_ms);

// The drivers on while there is work, a wheel turns or a tool is down, then held as configured.
// `stepped`: a wheel has just made a step (the last of a segment), the one that may have brought
// it to rest: the hold counts from then. At rest the main loop wakes every 16 ms: in the hold's
// last 16 the clock wakes it every millisecond, so that the drivers are released on time.
constexpr uint32_t rest_wake_ms = 16;

void hold_drivers(uint32_t now_ms, bool stepped) {
    const bool work =
        stepped || left_clock.unfinished() || right_clock.unfinished() || !motion_planner.at_rest();
    drivers(hold.enabled(now_ms, motion_planner.running(),
                         work || left_clock.running || right_clock.running, servo_tool_down()),
            now_ms);
    clock_wake_each_ms(hold.releasing_within(now_ms, rest_wake_ms));
}

// The first step's wait for the drivers' current, when they came on only now.
uint16_t wake_wait(uint32_t now_ms) {
    return uint32_t(now_ms - drivers_on_ms) < wake_ms ? wake_counts : 0;
}

// With the interrupts masked: a wheel stopped where it stands, its queue emptied and its
// planning set to rest at the steps it has made.
void halt(wheel_clock& w, wheel_profile& profile) {
    w.count_done();
    const int32_t made = w.made();
    w.running = false;
    w.head = w.tail;
    w.counted = w.tail;
    w.finished = made;
    profile.resume({made, 0, w.forward});
    profile.halt();
}

}  // namespace

// Each wheel's interrupt writes its step first, from what its last match worked out (writing a 1
// to the port's input register toggles the pin: STEP goes high when the match is a step). When both
// wheels' matches come at the same instant, as they do in every straight run and turn, the left
// wheel's interrupt, which has the priority, writes both STEP pins at once: the right wheel's step
// does not wait behind the left wheel's work. The right wheel's interrupt follows at once and does
// the rest of its match.
volatile uint8_t right_stepped;

// The handlers proper, entered from their vectors. Not vectors themselves, hence the
// compiler's warning silenced for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmisspelled-isr"
extern "C" void left_step_match() __attribute__((signal, used));
extern "C" void right_step_match() __attribute__((signal, used));

extern "C" void left_step_match() {
    const masked_probe probe;
    const bool right_too = (TIFR2 & _BV(OCF2B)) && right_clock.running;
    const uint8_t left_pulse = left_clock.pulse;
    const uint8_t right_pulse = right_too ? right_clock.pulse : 0;
    STEP_TOGGLE = uint8_t(left_pulse | right_pulse);
    right_stepped = right_pulse;
    after_match<OCIE2A, left_turns_to_wait>(left_clock, OCR2A, left_pulse, config::left_step,
                                            config::left_dir);
}

extern "C" void right_step_match() {
    const masked_probe probe;
    const uint8_t pulse = right_clock.pulse;
    if (right_stepped == 0) {
        STEP_TOGGLE = pulse;
    }
    right_stepped = 0;
    after_match<OCIE2B, right_turns_to_wait>(right_clock, OCR2B, pulse, config::right_step,
                                             config::right_dir);
}
#pragma GCC diagnostic pop

// Below about 150 cm/s most of a wheel's matches only count a turn of the counter on the way to
// a step still far off. Its vector does that in 27 cycles with one register saved; only the
// other matches go on to the handler proper, which saves a dozen registers and more. (In the
// measuring build the vector raises the masked probe first thing.)
#ifdef FIRMWARE_PROBE
static_assert(_SFR_IO_ADDR(PORTB) == 0x05 && probe_masked_bit == _BV(5), "the probe is PB5");
#define STEP_PROBE_RAISE "sbi 0x05, 5\n\t"
#define STEP_PROBE_DROP "cbi 0x05, 5\n\t"
#else
#define STEP_PROBE_RAISE ""
#define STEP_PROBE_DROP ""
#endif
#define STEP_VECTOR(turns, handler)                    \
    __asm__ __volatile__(STEP_PROBE_RAISE              \
                         "push r24\n\t"                \
                         "in r24, __SREG__\n\t"        \
                         "push r24\n\t"                \
                         "lds r24, " #turns            \
                         "\n\t"                        \
                         "subi r24, 1\n\t"             \
                         "brcs 1f\n\t"                 \
                         "sts " #turns                 \
                         ", r24\n\t"                   \
                         "pop r24\n\t"                 \
                         "out __SREG__, r24\n\t"       \
                         "pop r24\n\t" STEP_PROBE_DROP \
                         "reti\n"                      \
                         "1:\n\t"                      \
                         "pop r24\n\t"                 \
                         "out __SREG__, r24\n\t"       \
                         "pop r24\n\t"                 \
                         "jmp " #handler "\n\t")

ISR(TIMER2_COMPA_vect, ISR_NAKED) {
    STEP_VECTOR(left_turns_to_wait, left_step_match);
}

ISR(TIMER2_COMPB_vect, ISR_NAKED) {
    STEP_VECTOR(right_turns_to_wait, right_step_match);
}

void stepper_pins_safe() {
    drive_high(config::driver_enable);  // the drivers off: the pin drives what its pull-up held
    make_output(config::driver_enable);
    drive_low(config::left_step);
    drive_low(config::right_step);
    drive_low(config::left_dir);
    drive_low(config::right_dir);
    make_output(config::left_step);
    make_output(config::right_step);
    make_output(config::left_dir);
    make_output(config::right_dir);
}

void stepper_init() {
    TCCR2A = 0;
    TCCR2B = _BV(CS21);  // normal mode, clk/8, running for good; the wheels use its compares
}

// The segments done are added up with interrupts on; the rest, in the short atomic block, once
// no segment has ended since. Both wheels' steps of one instant count on the same side of the
// request: a match that has come and whose interrupt still waits is let through first.
wheel_counts board_take_steps() {
    for (;;) {
        left_clock.count_done();
        right_clock.count_done();
        ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
            const masked_probe probe;
            if ((TIFR2 & TIMSK2 & (_BV(OCF2A) | _BV(OCF2B))) == 0 && left_clock.counted_up() &&
                right_clock.counted_up()) {
                const wheel_counts counts{left_clock.made(), right_clock.made()};
                // From now on the segments under way count only the steps still to come.
                left_clock.finished -= counts.left;
                right_clock.finished -= counts.right;
                return counts;
            }
        }
    }
}

void board_replan() {
    replan(left_clock, motion_planner.left());
    replan(right_clock, motion_planner.right());
}

int32_t board_left_steps() {
    for (;;) {
        left_clock.count_done();
        ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
            const masked_probe probe;
            if (left_clock.counted_up()) {
                return left_clock.made();
            }
        }
    }
}

namespace {

// What the last update saw: the segment each wheel was on and the millisecond.
struct update_marks {
    uint8_t left_tail;
    uint8_t right_tail;
    uint32_t ms;
};
update_marks last_update;

}  // namespace

void stepper_service(uint32_t now_ms) {
    if (left_clock.tail != last_update.left_tail || right_clock.tail != last_update.right_tail) {
        stepper_update(now_ms);
    } else if (now_ms != last_update.ms) {
        last_update.ms = now_ms;
        hold_drivers(now_ms, false);
    }
}

void stepper_update(uint32_t now_ms) {
    const bool stepped =
        left_clock.tail != last_update.left_tail || right_clock.tail != last_update.right_tail;
    last_update = {left_clock.tail, right_clock.tail, now_ms};
    // The wheels' queues in turn, a segment each: after a replan each wheel has its first new
    // segment soon. A wheel at rest starts once two segments are queued (the interrupt must find
    // the next one when the first ends, at its one step from rest), not after all eight: its first
    // step comes about 0.96 ms after the request whatever the motion, where it waited for six more
    // segments, more of them the nearer the target. The rest are planned with the wheels under
    // way, each well within the 5 ms of a step at the start rate.
    bool more = fill_round() && fill_round();
    hold_drivers(now_ms, stepped);  // on before a wheel starts
    // Interrupts off only to start a wheel: a wheel's own step would wait behind them.
    if (!left_clock.running || !right_clock.running) {
        const uint16_t wake = wake_wait(now_ms);
        ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
            const masked_probe probe;
            if (!stop_switch_stopped()) {
                const uint8_t now = TCNT2;
                start<OCIE2A, OCF2A>(left_clock, OCR2A, now, wake, config::left_step,
                                     config::left_dir);
                start<OCIE2B, OCF2B>(right_clock, OCR2B, now, wake, config::right_step,
                                     config::right_dir);
            }
        }
    }
    while (more) {
        more = fill_round();
    }
    // A wheel stops only in its interrupt, after its queue ran dry: idle and empty is for good.
    const bool turning = left_clock.running || right_clock.running;
    motion_planner.update(!turning && !left_clock.unfinished() && !right_clock.unfinished());
}

void stepper_halt(uint32_t now_ms) {
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        const masked_probe probe;
        halt(left_clock, motion_planner.left());
        halt(right_clock, motion_planner.right());
    }
    motion_planner.stop();
    // Off until the next motion, as after power-up.
    hold = driver_hold(config::hold_after_rest_ms);
    drivers(false, now_ms);
    last_update = {left_clock.tail, right_clock.tail, now_ms};
}
