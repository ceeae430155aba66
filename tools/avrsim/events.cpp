// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "events.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <avr_ioport.h>
#include <avr_timer.h>
#include <sim_avr.h>
#include <sim_io.h>

namespace {

// Timer1's registers and the clock divisors of its CS12..CS10 bits.
constexpr int tccr1a = 0x80;
constexpr int tccr1b = 0x81;
constexpr int timer1_divisors[8] = {0, 1, 8, 64, 256, 1024, 0, 0};

bool fast_pwm(int mode) {
    return mode == 5 || mode == 6 || mode == 7 || mode == 14 || mode == 15;
}

}  // namespace

void event_stream::add(std::uint64_t cycle, std::string_view what, long value) {
    char line[64];
    const int n =
        std::snprintf(line, sizeof line, "%llu %.*s %ld\n", static_cast<unsigned long long>(cycle),
                      static_cast<int>(what.size()), what.data(), value);
    pending_.append(line, static_cast<std::size_t>(n));
}

void event_stream::add_line(std::string_view line) {
    pending_.append(line);
    pending_ += '\n';
}

void event_stream::flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // a reader that went away: the run ends with its standard input
        }
        done += static_cast<std::size_t>(n);
    }
    pending_.clear();
}

pin_watch::pin_watch(std::vector<avr_pin> pins, event_stream& events) : events_(events) {
    for (avr_pin pin : pins) {
        if (pin.port == 'T') {
            compare_outputs_.push_back({this, pin.bit == 0 ? 'A' : 'B'});
        } else {
            pins_.push_back({this, pin, -1, nullptr});
        }
    }
}

bool pin_watch::attach(avr_t* avr, std::string* error) {
    avr_ = avr;
    for (watched_pin& watched : pins_) {
        avr_irq_t* irq =
            avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(watched.pin.port), watched.pin.bit);
        if (irq == nullptr) {
            *error = std::string("the board has no port ") + watched.pin.port;
            return false;
        }
        avr_irq_register_notify(irq, on_change, &watched);
        watched.irq = irq;
    }
    for (compare_output& output : compare_outputs_) {
        avr_irq_register_notify(
            avr_io_getirq(avr, AVR_IOCTL_TIMER_GETIRQ('1'),
                          output.channel == 'A' ? TIMER_IRQ_OUT_PWM0 : TIMER_IRQ_OUT_PWM1),
            on_compare, &output);
    }
    return true;
}

// simavr tells a pin's level only when it changes, except on the first write since the start.
void pin_watch::forget_levels() {
    for (watched_pin& watched : pins_) {
        watched.level = -1;
        watched.irq->flags |= IRQ_FLAG_INIT;
    }
}

// In fast PWM the output is high for the compare value and one more timer tick; in the phase
// correct modes for twice the compare value, counting up and down.
void pin_watch::on_compare(avr_irq_t*, std::uint32_t value, void* output) {
    const auto* compare = static_cast<compare_output*>(output);
    avr_t* avr = compare->watch->avr_;
    const int divisor = timer1_divisors[avr->data[tccr1b] & 7];
    const int mode = (avr->data[tccr1a] & 3) | ((avr->data[tccr1b] >> 1) & 12);
    const double ticks = fast_pwm(mode) ? value + 1.0 : 2.0 * value;
    const long width = std::lround(ticks * divisor * 1e6 / avr->frequency);
    compare->watch->events_.add(avr->cycle, compare->channel == 'A' ? "OC1A" : "OC1B", width);
}

// simavr reports every write of the port; only a change of the level is an edge.
void pin_watch::on_change(avr_irq_t*, std::uint32_t value, void* pin) {
    auto* watched = static_cast<watched_pin*>(pin);
    const int level = value != 0 ? 1 : 0;
    if (level == watched->level) {
        return;
    }
    watched->level = level;
    const char name[] = {'P', watched->pin.port, static_cast<char>('0' + watched->pin.bit), 0};
    watched->watch->events_.add(watched->watch->avr_->cycle, name, level);
}
