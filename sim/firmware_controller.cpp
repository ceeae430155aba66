/*
 * Runs the firmware on the emulated board and links it to the simulated run. Request bytes go out
 * through the board's wire and replies come back over it, while pin events feed outputs_, which
 * turns them into the path and the step counts. The board counts microseconds from its own start,
 * so start has to succeed before pin events can be placed in run time. Queries noted by
 * saw_request wait in a queue until read_replies uses them to explain the replies. The battery
 * rule acts through the ADC inputs, once per run.
 */
#include "firmware_controller.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "firmware_wiring.h"
#include "trace.h"

namespace {

// Two servo periods and then some: time enough for a level's pulse to come out.
constexpr std::chrono::milliseconds last_requests_time{100};

}  // namespace

// path_ is declared ahead of outputs_, so it is already built when outputs_ receives its address.
firmware_controller::firmware_controller(firmware_config config, note_sink note)
    : config_(std::move(config)), note_(std::move(note)), outputs_(firmware_wiring(), &path_) {}

bool firmware_controller::start(double t, std::string* error) {
    const board_wiring wiring = firmware_wiring();
    board_start how{config_.avrsim, config_.firmware, {}, {}, {}};
    how.watched = {wiring.left_step,    wiring.left_dir,     wiring.right_step,
                   wiring.right_dir,    wiring.enable,       wiring.line_servo,
                   wiring.marker_servo, wiring.line_compare, wiring.marker_compare};
    // The inputs carry their voltages from the board's start, so the firmware has battery readings
    // before any later set_battery.
    how.adc_mv = {{battery_channels[0], battery_millivolts(config_.battery.first)},
                  {battery_channels[1], battery_millivolts(config_.battery.second)}};
    if (!board_.start(how, error)) {
        return false;
    }
    board_start_ = t;
    note_(t, "the firmware " + config_.firmware + " runs on the emulated board");
    return true;
}

// With the board started at 1.5 s, a pin event at 2500000 microseconds belongs to 4.0 s of the
// run.
double firmware_controller::run_time(std::uint64_t board_micros) const {
    return board_start_ + static_cast<double>(board_micros) / 1e6;
}

// A write may take only part of the bytes, so the loop goes on from where it stopped. An
// interrupted write is tried again; after any other failure the remaining bytes are dropped with a
// note.
void firmware_controller::relay(std::span<const std::uint8_t> bytes, double t) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(board_.wire(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            note_(t, "the board's serial line took no more bytes");
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void firmware_controller::saw_request(arduino_message request) {
    if (request.code == code::run_mode || request.code == code::distance ||
        request.code == code::battery) {
        queries_.push_back(request.code);
    } else if (request.code == code::straight || request.code == code::turn) {
        ++motions_;
    }
}

// Reads until the wire has nothing more to give, so an empty wire must make read return at once
// instead of waiting. Bytes that end in the middle of a frame stay in replies_ for the next call.
std::vector<board_reply> firmware_controller::read_replies() {
    std::vector<board_reply> replies;
    std::uint8_t bytes[4096];
    for (;;) {
        const ssize_t n = read(board_.wire(), bytes, sizeof bytes);
        if (n <= 0) {
            break;
        }
        for (wire_event& event : replies_.feed({bytes, static_cast<std::size_t>(n)})) {
            board_reply reply{{}, event.bytes, describe_incoming(event)};
            // Only a whole frame uses up a query; broken or stray bytes leave the queue alone and
            // frame empty.
            if (event.what == wire_event::kind::frame) {
                arduino_frame frame{};
                std::copy(event.bytes.begin(), event.bytes.end(), frame.begin());
                reply.frame = frame;
                // Replies are matched to queries by order alone: after a distance and a battery
                // query, the first frame is described as the distance. With no query waiting, 0 is
                // passed.
                const int query = queries_.empty() ? 0 : queries_.front();
                if (!queries_.empty()) {
                    queries_.erase(queries_.begin());
                }
                reply.meaning = describe_reply(query, arduino_decode2(arduino_decode1(frame)));
            }
            replies.push_back(std::move(reply));
        }
    }
    return replies;
}

void firmware_controller::read_pins() {
    for (const pin_event& event : board_.read_events()) {
        // Each event keeps the time the board gave it, so reading the pins late does not shift the
        // path.
        outputs_.take(event, run_time(event.micros));
    }
}

void firmware_controller::set_battery(int first, int second) {
    board_.set_adc(battery_channels[0], battery_millivolts(first));
    board_.set_adc(battery_channels[1], battery_millivolts(second));
}

void firmware_controller::course_ended(double t) {
    if (config_.battery.when == battery_rule::drain::at_course_end) {
        drain(t);
    }
}

std::optional<double> firmware_controller::next_deadline() const {
    // Once drained there is no deadline left; otherwise a time already past would be returned
    // again and again.
    if (!drained_ && config_.battery.when == battery_rule::drain::at_time) {
        return config_.battery.at;
    }
    return std::nullopt;
}

void firmware_controller::tick(double t) {
    if (config_.battery.when == battery_rule::drain::at_time && t >= config_.battery.at) {
        drain(t);
    }
}

// Tick calls this at every time past the limit, so drained_ keeps the change and its note to a
// single occurrence.
void firmware_controller::drain(double t) {
    if (drained_) {
        return;
    }
    drained_ = true;
    set_battery(0, 0);
    note_(t, "the battery ran down: both ADC inputs at 0 V");
}

void firmware_controller::finish(double t) {
    // The program's last requests (a stop, the tools up) are on their way: the board gets a
    // moment to carry them out before it is stopped.
    const auto until = std::chrono::steady_clock::now() + last_requests_time;
    while (board_.events() >= 0 && std::chrono::steady_clock::now() < until) {
        pollfd events{board_.events(), POLLIN, 0};
        // Poll watches only the pin events, so the 10 ms limit also gets the wire read and the
        // closing time checked when no pin changes.
        poll(&events, 1, 10);
        read_pins();
        // These replies are discarded, since the program that asked is gone; reading them keeps
        // the wire from filling up.
        read_replies();
    }
    board_.stop();
    outputs_.finish(t);
    const wheel_steps& left = outputs_.left();
    const wheel_steps& right = outputs_.right();
    char text[160];
    std::snprintf(text, sizeof text,
                  "step pulses: left %ld forward %ld back, right %ld forward %ld back, %ld with "
                  "the drivers off",
                  left.forward, left.back, right.forward, right.back, outputs_.ignored_steps());
    note_(t, text);
}
