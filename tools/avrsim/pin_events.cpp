// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "pin_events.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "avr_ioport.h"
#include "sim_avr.h"
#include "sim_io.h"
#include "sim_time.h"

pin_events::pin_events(std::vector<avr_pin> pins) {
    for (avr_pin pin : pins) {
        pins_.push_back({this, pin, -1});
    }
}

bool pin_events::attach(avr_t* avr, std::string* error) {
    avr_ = avr;
    for (watched_pin& watched : pins_) {
        avr_irq_t* irq =
            avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(watched.pin.port), watched.pin.bit);
        if (irq == nullptr) {
            *error = std::string("the board has no port ") + watched.pin.port;
            return false;
        }
        avr_irq_register_notify(irq, on_change, &watched);
    }
    return true;
}

// simavr reports every write of the port; only a change of the level is an edge.
void pin_events::on_change(avr_irq_t*, std::uint32_t value, void* pin) {
    auto* watched = static_cast<watched_pin*>(pin);
    const int level = value != 0 ? 1 : 0;
    if (level == watched->level) {
        return;
    }
    watched->level = level;
    pin_events& events = *watched->events;
    const unsigned long long micros = avr_cycles_to_usec(events.avr_, events.avr_->cycle);
    char line[48];
    const int n = std::snprintf(line, sizeof line, "%llu P%c%d %d\n", micros, watched->pin.port,
                                watched->pin.bit, level);
    events.pending_.append(line, static_cast<std::size_t>(n));
}

void pin_events::flush() {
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
