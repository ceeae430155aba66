#include "firmware/avr/stepper.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stddef.h>
#include <util/atomic.h>

#include "firmware/avr/clock.h"
#include "firmware/avr/pins.h"
#include "firmware/avr/probe.h"
#include "firmware/avr/servo.h"
#include "firmware/avr/stop_switch.h"
#include "firmware/avr/wake.h"
#include "firmware/board.h"
#include "firmware/config.h"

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
    uint8_t brake_from;  // the brake level to go on at should the queue run dry after it
};

// When a wheel's queue runs dry at speed (the main loop held up while the interrupts run on), its
// interrupt brakes the wheel by itself down the ramp instead of stopping it from full speed, which
// a stepper at speed does not survive without losing steps: through levels of rate
// brake_level_step apart, each run for as many steps as rate squared needs to fall to the next at
// the configured acceleration (2a a step), down to a last step at the start rate. Level k runs at
// start_step_rate + k * brake_level_step.
constexpr uint32_t brake_level_step = config::start_step_rate / 2;
constexpr uint8_t brake_levels =
    uint8_t((config::top_step_rate - config::start_step_rate) / brake_level_step + 1);
constexpr uint8_t no_brake = 0xFF;  // a segment at the start rate or below: it stops at once

// What the interrupt reads of a level as it goes on to it, in two reads of flash: the counts as
// the segment has them, then the sixteenths and the steps together.
struct brake_run {
    uint32_t counts;
    uint8_t sixteenths;
    uint8_t steps;
};
static_assert(offsetof(brake_run, steps) == offsetof(brake_run, sixteenths) + 1,
              "the sixteenths and the steps are read as one little-endian word");
struct brake_table {
    brake_run at[brake_levels];
    rate_squared rate[brake_levels];  // in the planner's units: the main loop's
};

constexpr uint32_t brake_rate(uint8_t level) {
    return config::start_step_rate + brake_level_step * level;
}

constexpr brake_table make_brake_table() {
    brake_table t{};
    for (uint8_t k = 0; k < brake_levels; ++k) {
        const uint32_t rate = brake_rate(k);
        const uint32_t interval = (config::step_timer_hz * 16 + rate / 2) / rate;  // 1/16 counts
        const uint32_t below = k == 0 ? 0 : brake_rate(uint8_t(k - 1));
        const uint32_t fall = rate * rate - below * below;
        const uint32_t steps =
            k == 0 ? 1 : (fall + config::acceleration) / (2 * config::acceleration);
        t.at[k] = {interval >> 4, uint8_t(interval & 15), uint8_t(steps)};
        t.rate[k] = rate_squared((rate * 16) * (rate * 16));
    }
    return t;
}

const brake_table brake_table_flash PROGMEM = make_brake_table();
static_assert(make_brake_table().at[brake_levels - 1].steps < 200, "a level is a short run");
static_assert(brake_level_step <= 200, "no step-to-step fall over 200 steps/s while braking");

// The level a wheel brakes at after a segment whose last step has `last` (the planner's rate
// squared): the fastest at or below it.
uint8_t brake_level_after(rate_squared last) {
    if (last <= ramp::start) {
        return no_brake;
    }
    uint8_t low = 0;
    uint8_t high = brake_levels;  // levels [low, high) hold the answer
    while (high - low > 1) {
        const uint8_t mid = uint8_t((low + high) / 2);
        if (pgm_read_dword(&brake_table_flash.rate[mid]) <= last) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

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
    volatile bool braking;   // by itself, its queue dry
    volatile uint8_t brake_level;
    volatile bool braked;       // it braked since the main loop last looked
    volatile int16_t off_plan;  // the steps of the brake levels done since the main loop looked
    timed_segment brake;        // the brake level under way
    const timed_segment* segment;
    uint8_t fraction;  // the sixteenths carried from step to step
    uint32_t waiting;  // counts from this match to the next step
    // The main loop's own: the steps of the segments done since the counts were taken, added up
    // as far as `counted`; where the planning stood before each queued segment.
    int32_t finished;
    uint8_t counted;
    wheel_profile::state before[queue_size];
    uint8_t planned_tail;      // `tail` when the planning last looked
    bool more;                 // the planning may have a segment more for it
    rate_squared brake_after;  // the last segment queued's end, and its brake level
    uint8_t brake_after_level;

    bool unfinished() const { return head != tail; }
    uint8_t queued() const { return uint8_t(head - tail); }
    bool room() const { return queued() < queue_size; }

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
        if (s.last != brake_after) {
            brake_after = s.last;
            brake_after_level = brake_level_after(s.last);
        }
        queue[head % queue_size] = {s.steps, s.interval >> 4, uint8_t(s.interval & 15), s.forward,
                                    brake_after_level};
        // The segment is whole before the interrupt can see it.
        __asm__ __volatile__("" ::: "memory");
        head = uint8_t(head + 1);
    }

    // In the interrupt, or with it masked: the segment at `tail` under way.
    // `at`: `tail` as the caller has it, which it need not read again.
    ISR_INLINE void begin_segment(uint8_t at) {
        __asm__ __volatile__("" ::: "memory");
        segment = &queue[at % queue_size];
        left = segment->steps;
        forward = segment->forward;
    }

    // In the interrupt: braking at `level`, from the step after this one.
    ISR_INLINE void brake_at(uint8_t level) {
        const brake_run* run = &brake_table_flash.at[level];
        const uint16_t rest = pgm_read_word(&run->sixteenths);
        brake.sixteenths = uint8_t(rest);
        const uint8_t steps = uint8_t(rest >> 8);
        brake.steps = steps;
        left = steps;
        brake_level = level;
        segment = &brake;
        // The counts last, when nothing else is held in registers: the four bytes then fit the
        // registers the handler saves anyway, not four more.
        brake.counts = pgm_read_dword(&run->counts);
    }

    // What the interrupt's side says of the steps made, taken with the interrupt masked (the
    // arithmetic after it, with interrupts on): the steps of the segment under way so far, signed,
    // and those of the brake levels done.
    struct progress {
        int16_t in_segment;
        int16_t off_plan;
    };
    progress now() const {
        const int16_t in_segment = running ? int16_t(segment->steps - left) : int16_t(0);
        return {forward ? in_segment : int16_t(-in_segment), off_plan};
    }
    // Once count_done() has caught up with `tail` (as it stood at `p`): the signed steps made
    // since the counts were taken.
    int32_t made(progress p) const { return finished + p.in_segment + p.off_plan; }
    bool counted_up() const { return counted == tail; }
};

wheel_clock left_clock;
wheel_clock right_clock;
// Set by the main loop once every wheel that brakes by itself has a segment queued again (or no
// more to plan): both then take their segments up at the same step, as they braked, so that the
// two wheels of a straight run or a turn go on stepping together. Cleared as a wheel starts to
// brake.
volatile bool brake_handover;

}  // namespace

// Whole turns of the counter a wheel still waits out, the compare value staying, before its
// handler proper has more to do; its vector counts them down by itself (see the vectors below).
// Plain names: the vectors' assembly refers to them. A wheel's bit in GPIOR0 is set while its
// count is above 0: the vector tests it with one instruction that touches no register, so that a
// match for the handler proper goes straight on to it.
extern "C" {
volatile uint8_t left_turns_to_wait;
volatile uint8_t right_turns_to_wait;
}
constexpr uint8_t left_waits_bit = 0;
constexpr uint8_t right_waits_bit = 1;

namespace {

// The next step `counts` off, at least a turn of the counter and the lead away: as many whole
// turns on as leave at least the lead (the compare value stays; the vector counts all but the
// first, up to 255 at a time), and what is left after them.
template <volatile uint8_t& turns, uint8_t waits_bit>
ISR_INLINE void wait_turns(wheel_clock& w, uint32_t counts) {
    const uint32_t beyond = counts - lead;
    uint8_t count;
    if (uint16_t(beyond >> 16) == 0) {
        count = uint8_t(beyond >> 8);
        w.waiting = uint16_t(uint8_t(beyond) + lead);
    } else {
        count = 255;
        w.waiting = counts - (uint32_t(count) << 8);
    }
    if (count > 1) {
        turns = uint8_t(count - 1);
        GPIOR0 |= _BV(waits_bit);
    }
}

// Sets the next match on the way to the next step, `w.waiting` counts off: at once when that is
// within a turn of the counter, else whole turns on (above) or, when a turn would leave less than
// the lead, half the way. Each compare value is thus at least `lead` ahead of the match that sets
// it.
template <volatile uint8_t& turns, uint8_t waits_bit>
ISR_INLINE void wait_on(wheel_clock& w, volatile uint8_t& compare, config::pin step_pin) {
    const uint32_t counts = w.waiting;
    if (counts < 256) {
        compare = uint8_t(compare + uint8_t(counts));
        w.pulse = mask_of(step_pin);
    } else if (counts < 256 + lead) {
        const uint16_t near = uint16_t(counts);
        const uint8_t half = uint8_t(near / 2);
        compare = uint8_t(compare + half);
        w.waiting = uint16_t(near - half);
    } else {
        wait_turns<turns, waits_bit>(w, counts);
    }
}

// The wheel at rest after the step under way, its STEP pin low again after the pulse time.
template <uint8_t interrupt_bit>
ISR_INLINE void stop(wheel_clock& w, uint8_t pulse) {
    TIMSK2 &= uint8_t(~_BV(interrupt_bit));
    w.running = false;
    w.braking = false;
    wake_main_loop();
    __builtin_avr_delay_cycles(pulse_cycles);
    STEP_TOGGLE = pulse;
}

// What a wheel's match does once its STEP pin went high if `pulse` says this match is a step:
// the step counted, the next match set, STEP low again. Template arguments keep the pins and
// registers constants.
template <uint8_t interrupt_bit, volatile uint8_t& turns, uint8_t waits_bit>
ISR_INLINE void after_match(wheel_clock& w, volatile uint8_t& compare, uint8_t pulse,
                            config::pin step_pin, config::pin dir_pin) {
    if (pulse == 0) {
        wait_on<turns, waits_bit>(w, compare, step_pin);
        return;
    }
    const bool was_forward = w.forward;
    const uint16_t left = uint16_t(w.left - 1);
    w.left = left;
    if (left == 0) {
        if (!w.braking) {
            const uint8_t next = uint8_t(w.tail + 1);
            w.tail = next;
            wake_main_loop();  // a place in the queue to fill, or the wheel at rest
            if (next != w.head) {
                w.begin_segment(next);
            } else if (w.segment->brake_from != no_brake) {
                brake_handover = false;
                w.braking = true;
                w.braked = true;
                w.brake_at(w.segment->brake_from);
            } else {
                stop<interrupt_bit>(w, pulse);
                return;
            }
        } else {
            // A brake level done: its steps counted for the planning, which may take over here.
            const int16_t steps = int16_t(w.brake.steps);
            w.off_plan = int16_t(w.off_plan + (was_forward ? steps : -steps));
            if (w.head != w.tail && brake_handover) {
                w.braking = false;
                w.begin_segment(w.tail);
            } else if (w.brake_level == 0) {
                stop<interrupt_bit>(w, pulse);
                return;
            } else {
                w.brake_at(uint8_t(w.brake_level - 1));
            }
        }
    }
    const timed_segment* segment = w.segment;
    uint8_t fraction = uint8_t(w.fraction + segment->sixteenths);
    uint32_t waiting = segment->counts;
    if (fraction >= 16) {
        fraction = uint8_t(fraction - 16);
        ++waiting;
    }
    w.fraction = fraction;
    w.pulse = 0;
    // Even at the top rate the next step is over a turn and the lead away (the static_assert on
    // `lead`).
    wait_turns<turns, waits_bit>(w, waiting);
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
// later still: wheels that start together step together. Turns the vector still had to count
// when the emergency stop ended the wheel's last run in the middle of a wait are dropped.
template <uint8_t interrupt_bit, uint8_t flag_bit, uint8_t waits_bit>
ISR_INLINE void start(wheel_clock& w, volatile uint8_t& compare, uint8_t now, uint16_t wake,
                      config::pin step_pin, config::pin dir_pin) {
    if (w.running || !w.unfinished()) {
        return;
    }
    w.begin_segment(w.tail);
    if (w.forward) {
        drive_high(dir_pin);
    } else {
        drive_low(dir_pin);
    }
    w.fraction = 0;
    w.waiting = wake;
    w.pulse = wake == 0 ? mask_of(step_pin) : 0;
    compare = uint8_t(now + lead);
    GPIOR0 &= uint8_t(~_BV(waits_bit));
    TIFR2 = _BV(flag_bit);
    w.running = true;
    TIMSK2 |= _BV(interrupt_bit);
}

// The steps a wheel braked by itself become part of its planning, as if planned: its position,
// where the planning stood before each segment queued since (all of them come after those
// steps), and, with nothing queued, the rate it brakes at now or 0 once at rest, from which the
// planning goes on.
void count_braked(wheel_clock& w, wheel_profile& profile) {
    if (!w.braked) {
        return;
    }
    int16_t steps;
    bool braking;
    uint8_t level;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
        const masked_probe probe;
        steps = w.off_plan;
        w.off_plan = 0;
        braking = w.braking;
        level = w.brake_level;
        w.braked = braking;
    }
    w.finished += steps;
    for (uint8_t i = w.tail; i != w.head; i = uint8_t(i + 1)) {
        w.before[i % queue_size].position += steps;
    }
    wheel_profile::state now = profile.where();
    now.position += steps;
    if (!w.unfinished()) {
        now.rate = braking ? pgm_read_dword(&brake_table_flash.rate[level]) : 0;
    }
    profile.resume(now);
}

void count_braked() {
    count_braked(left_clock, motion_planner.left());
    count_braked(right_clock, motion_planner.right());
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

// A wheel stopped where it stands, its interrupt off already, its queue emptied, its braking ended
// and its planning set to rest at the steps it has made.
void halt(wheel_clock& w, wheel_profile& profile) {
    w.count_done();
    const int32_t made = w.made(w.now());
    w.running = false;
    w.braking = false;
    w.braked = false;
    w.off_plan = 0;
    w.head = w.tail;
    w.counted = w.tail;
    w.finished = made;
    w.planned_tail = w.tail;
    w.more = false;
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
    const masked_probe_raised probe;
    const bool right_too = (TIFR2 & _BV(OCF2B)) && right_clock.running;
    const uint8_t left_pulse = left_clock.pulse;
    const uint8_t right_pulse = right_too ? right_clock.pulse : 0;
    STEP_TOGGLE = uint8_t(left_pulse | right_pulse);
    right_stepped = right_pulse;
    after_match<OCIE2A, left_turns_to_wait, left_waits_bit>(left_clock, OCR2A, left_pulse,
                                                            config::left_step, config::left_dir);
}

extern "C" void right_step_match() {
    const masked_probe_raised probe;
    const uint8_t pulse = right_clock.pulse;
    if (right_stepped == 0) {
        STEP_TOGGLE = pulse;
    }
    right_stepped = 0;
    after_match<OCIE2B, right_turns_to_wait, right_waits_bit>(
        right_clock, OCR2B, pulse, config::right_step, config::right_dir);
}
#pragma GCC diagnostic pop

// Below about 150 cm/s most of a wheel's matches only count a turn of the counter on the way to
// a step still far off. Its vector does that by itself in 27 cycles, r24 and SREG kept in GPIOR1
// and GPIOR2 (the vectors that use those, the wheels' and the receive vector, run with interrupts
// masked, so none of them interrupts another); the other matches go on to the handler proper,
// which saves a dozen registers and more, after one test of the wheel's bit in GPIOR0 and the
// jump: 4 cycles. (In the measuring build the vector raises the masked probe first thing; the
// handler proper drops it.)
static_assert(_SFR_IO_ADDR(GPIOR0) == 0x1E && _SFR_IO_ADDR(GPIOR1) == 0x2A &&
                  _SFR_IO_ADDR(GPIOR2) == 0x2B,
              "the vectors' assembly names GPIOR0 to GPIOR2 by address");
static_assert(left_waits_bit == 0 && right_waits_bit == 1, "the vectors' assembly names the bits");
#ifdef FIRMWARE_PROBE
static_assert(_SFR_IO_ADDR(PORTB) == 0x05 && probe_masked_bit == _BV(5), "the probe is PB5");
#define STEP_PROBE_RAISE "sbi 0x05, 5\n\t"
#define STEP_PROBE_DROP "cbi 0x05, 5\n\t"
#else
#define STEP_PROBE_RAISE ""
#define STEP_PROBE_DROP ""
#endif
#define STEP_VECTOR(waits_bit, turns, handler)                     \
    __asm__ __volatile__(STEP_PROBE_RAISE "sbis 0x1e, " #waits_bit \
                                          "\n\t"                   \
                                          "jmp " #handler          \
                                          "\n\t"                   \
                                          "out 0x2a, r24\n\t"      \
                                          "in r24, __SREG__\n\t"   \
                                          "out 0x2b, r24\n\t"      \
                                          "lds r24, " #turns       \
                                          "\n\t"                   \
                                          "subi r24, 1\n\t"        \
                                          "sts " #turns            \
                                          ", r24\n\t"              \
                                          "brne 1f\n\t"            \
                                          "cbi 0x1e, " #waits_bit  \
                                          "\n"                     \
                                          "1:\n\t"                 \
                                          "in r24, 0x2b\n\t"       \
                                          "out __SREG__, r24\n\t"  \
                                          "in r24, 0x2a\n\t" STEP_PROBE_DROP "reti\n")

ISR(TIMER2_COMPA_vect, ISR_NAKED) {
    STEP_VECTOR(0, left_turns_to_wait, left_step_match);
}

ISR(TIMER2_COMPB_vect, ISR_NAKED) {
    STEP_VECTOR(1, right_turns_to_wait, right_step_match);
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
    count_braked();
    for (;;) {
        left_clock.count_done();
        right_clock.count_done();
        bool taken = false;
        wheel_clock::progress left_now{};
        wheel_clock::progress right_now{};
        ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
            const masked_probe probe;
            if ((TIFR2 & TIMSK2 & (_BV(OCF2A) | _BV(OCF2B))) == 0 && left_clock.counted_up() &&
                right_clock.counted_up()) {
                left_now = left_clock.now();
                right_now = right_clock.now();
                taken = true;
            }
        }
        if (taken) {
            const wheel_counts counts{left_clock.made(left_now), right_clock.made(right_now)};
            // From now on the segments under way count only the steps still to come (`finished`
            // is the main loop's own: no interrupt needs to wait for this).
            left_clock.finished -= counts.left;
            right_clock.finished -= counts.right;
            return counts;
        }
    }
}

int32_t board_left_steps() {
    count_braked(left_clock, motion_planner.left());
    for (;;) {
        left_clock.count_done();
        bool counted = false;
        wheel_clock::progress now{};
        ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
            const masked_probe probe;
            counted = left_clock.counted_up();
            now = left_clock.now();
        }
        if (counted) {
            return left_clock.made(now);
        }
    }
}

namespace {

uint32_t last_ms;  // of the last look at the drivers' hold

// A wheel at rest starts once two segments are queued (the interrupt must find the next one when
// the first ends, at its one step from rest), or once its planning has no second one; and only
// when the other wheel is not about to start too, so that wheels that start together step
// together. Its first step then comes within a millisecond of the request whatever the motion;
// the rest are planned with the wheels under way, each well within the 5 ms of a step at the
// start rate.
bool ready_to_start(const wheel_clock& w) {
    return !w.running && w.unfinished() && (w.queued() >= 2 || !w.more);
}
bool about_to_start(const wheel_clock& w) {
    return !w.running && w.more && w.queued() < 2;
}

bool ready_for_handover(const wheel_clock& w) {
    return !w.braking || w.unfinished() || !w.more;
}

// A place freed in its queue, or the wheel at rest: its planning may have more to do.
bool moved_on(wheel_clock& w) {
    const uint8_t tail = w.tail;
    if (tail == w.planned_tail) {
        return false;
    }
    w.planned_tail = tail;
    w.more = true;
    return true;
}

}  // namespace

void board_replan() {
    count_braked();
    replan(left_clock, motion_planner.left());
    replan(right_clock, motion_planner.right());
    left_clock.more = right_clock.more = true;
}

// A round plans one segment, of the wheel with the shorter queue: at most about 0.4 ms of the main
// loop's time, so that the frames that come meanwhile are taken soon after.
bool stepper_service(uint32_t now_ms) {
    const bool left_moved = moved_on(left_clock);
    const bool right_moved = moved_on(right_clock);
    count_braked();
    if (!left_clock.more && !right_clock.more) {
        if (left_moved || right_moved || now_ms != last_ms) {
            last_ms = now_ms;
            hold_drivers(now_ms, left_moved || right_moved);
        }
        if (left_moved || right_moved) {
            // A wheel stops only in its interrupt, after its queue ran dry: idle and empty is for
            // good.
            const bool turning = left_clock.running || right_clock.running;
            motion_planner.update(!turning && !left_clock.unfinished() &&
                                  !right_clock.unfinished());
        }
        return false;
    }
    const bool left_first =
        left_clock.more && (!right_clock.more || left_clock.queued() <= right_clock.queued());
    if (left_first) {
        left_clock.more = fill_one(left_clock, motion_planner.left());
    } else {
        right_clock.more = fill_one(right_clock, motion_planner.right());
    }
    // The drivers on as soon as a motion is asked, before a wheel starts; once on, looked at again
    // each millisecond only, which keeps the rounds of a start short.
    const bool start_left = ready_to_start(left_clock) && !about_to_start(right_clock);
    const bool start_right = ready_to_start(right_clock) && !about_to_start(left_clock);
    if (now_ms != last_ms || !drivers_on) {
        last_ms = now_ms;
        hold_drivers(now_ms, left_moved || right_moved);
    }
    // Interrupts off only to start a wheel: a wheel's own step would wait behind them.
    if (start_left || start_right) {
        const uint16_t wake = wake_wait(now_ms);
        ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
            const masked_probe probe;
            const uint8_t now = TCNT2;
            if (start_left && !stop_switch_stopped()) {
                start<OCIE2A, OCF2A, left_waits_bit>(left_clock, OCR2A, now, wake,
                                                     config::left_step, config::left_dir);
            }
            if (start_right && !stop_switch_stopped()) {
                start<OCIE2B, OCF2B, right_waits_bit>(right_clock, OCR2B, now, wake,
                                                      config::right_step, config::right_dir);
            }
        }
    }
    if ((left_clock.braking || right_clock.braking) && ready_for_handover(left_clock) &&
        ready_for_handover(right_clock)) {
        brake_handover = true;
    }
    const bool turning = left_clock.running || right_clock.running;
    motion_planner.update(!turning && !left_clock.unfinished() && !right_clock.unfinished());
    return left_clock.more || right_clock.more;
}

// The trip turned both wheels' interrupts off: nothing but the main loop touches their state now,
// so that it is set to rest with the interrupts on (the whole of it takes some 600 cycles). The
// barrier keeps the compiler from reading any of it before the trip was seen.
void stepper_halt(uint32_t now_ms) {
    __asm__ __volatile__("" ::: "memory");
    halt(left_clock, motion_planner.left());
    halt(right_clock, motion_planner.right());
    motion_planner.stop();
    // Off until the next motion, as after power-up.
    hold = driver_hold(config::hold_after_rest_ms);
    drivers(false, now_ms);
}
