#include "board/firmware_controller.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "board/firmware_pins.h"
#include "firmware/config.h"
#include "model/motion.h"
#include "model/trace.h"
#include "run/say.h"

namespace {

using steady = std::chrono::steady_clock;

// Two servo periods and then some: time enough for the last levels' pulses to come out.
constexpr std::chrono::milliseconds last_requests_time{100};
constexpr double board_hz = config::cpu_hz;
// In virtual time the board is powered this long before the program starts, as a board on its
// USB cable is: the firmware has set itself up by the time the first request comes.
constexpr double powered_before_s = 0.1;
// After the program's end the board runs on in slices of this length until its wheels are at
// rest: the drivers off, or no step for quiet_s. A motion steps at least that often (the
// slowest, a turn at 1 deg/s, every 0.25 s); the drivers on and no step for that long from the
// program's end on are wheels held after a motion, or a motion at speed 0.
constexpr double run_on_slice_s = 0.05;
constexpr double quiet_s = 1;

// The pins that robotsim reads, the geometry it turns them into; Timer1's compare outputs drive
// the servos.
board_wiring firmware_wiring() {
    return {pin_name(config::left_step),
            pin_name(config::left_dir),
            pin_name(config::right_step),
            pin_name(config::right_dir),
            pin_name(config::driver_enable),
            pin_name(config::line_servo),
            pin_name(config::marker_servo),
            "OC1A",
            "OC1B",
            config::steps_per_cm,
            config::steps_per_degree,
            config::servo_min_pulse_us,
            config::servo_us_per_level,
            config::cpu_hz / 1'000'000};
}

// The ADC inputs of the two batteries.
constexpr int battery_channels[2] = {config::battery_channels[0], config::battery_channels[1]};

}  // namespace

firmware_controller::firmware_controller(firmware_config config, controller_hooks hooks,
                                         const sim_clock& clock)
    : config_(std::move(config)),
      hooks_(std::move(hooks)),
      clock_(clock),
      outputs_(firmware_wiring(), &path_),
      battery_{config_.battery.first, config_.battery.second} {}

bool firmware_controller::start() {
    const board_wiring wiring = firmware_wiring();
    board_start how{config_.avrsim, config_.firmware, {}, {}, {}, config_.virtual_time, {}};
    how.watched = {wiring.left_step,    wiring.left_dir,     wiring.right_step,
                   wiring.right_dir,    wiring.enable,       wiring.line_servo,
                   wiring.marker_servo, wiring.line_compare, wiring.marker_compare};
    how.adc_mv = {{battery_channels[0], battery_input_millivolts(battery_.first)},
                  {battery_channels[1], battery_input_millivolts(battery_.second)}};
    how.inputs = stop_switch_closed();
    std::string error;
    if (!board_.start(how, &error)) {
        say(error);
        return false;
    }
    board_zero_ = steady::now();
    hooks_.note(0, "the firmware " + config_.firmware + " runs on the emulated board");
    if (config_.virtual_time) {
        catch_up(0);
    }
    return true;
}

// Run time is counted from the program's start, a little after the board's.
double firmware_controller::run_time(std::uint64_t cycle) const {
    if (config_.virtual_time) {
        return static_cast<double>(cycle) / board_hz - powered_before_s;
    }
    const double board_now = std::chrono::duration<double>(steady::now() - board_zero_).count();
    return clock_.now() - board_now + static_cast<double>(cycle) / board_hz;
}

std::uint64_t firmware_controller::board_cycle(double t) const {
    return static_cast<std::uint64_t>(std::llround((t + powered_before_s) * board_hz));
}

// With nothing else due, the program waits on something from outside (its input, a signal) and
// on nothing the board could send: the board stays at the run's time, where that input will
// find it, and runs on when the clock does.
void firmware_controller::run_ahead(double limit) {
    if (!config_.virtual_time || std::isinf(limit) || board_.waiting() || !board_.running()) {
        return;
    }
    if (board_cycle(limit) > board_.cycle()) {
        board_.start_run(board_cycle(limit), true);
    }
}

bool firmware_controller::running_ahead() const {
    return config_.virtual_time && board_.waiting();
}

void firmware_controller::catch_up(double t) {
    if (board_.waiting()) {
        take_in(board_.finish_run());
    }
    if (board_.running() && board_.cycle() < board_cycle(t)) {
        take_in(board_.run_to(board_cycle(t)));
    }
    deliver(t);
}

void firmware_controller::take_in(std::vector<pin_event> events) {
    pending_.insert(pending_.end(), std::make_move_iterator(events.begin()),
                    std::make_move_iterator(events.end()));
}

// What the board did by time t reaches the run: its replies through the wire, its pins to the
// outputs, each at the time it happened.
void firmware_controller::deliver(double t) {
    const std::uint64_t until = board_cycle(t);
    while (!pending_.empty() && pending_.front().cycle <= until) {
        const pin_event& event = pending_.front();
        if (event.pin == "TXD") {
            const auto byte = static_cast<std::uint8_t>(event.level);
            take_replies({&byte, 1}, run_time(event.cycle));
        } else {
            outputs_.take(event, run_time(event.cycle));
        }
        pending_.pop_front();
    }
    outputs_.flush_steps();
}

void firmware_controller::take(const wire_event& sent, double t) {
    if (config_.virtual_time) {
        catch_up(t);
        board_.send(sent.bytes);
    } else {
        write_to_board(sent, t);
    }
    if (sent.what == wire_event::kind::frame) {
        arduino_frame frame{};
        std::copy(sent.bytes.begin(), sent.bytes.end(), frame.begin());
        const arduino_message request = arduino_decode2(arduino_decode1(frame));
        motions_ += request.code == request_straight || request.code == request_turn ? 1 : 0;
        if (request.code == request_marker) {
            read_pins();  // the output as it stands
            outputs_.marker_requested(request.arg1, t);
        }
    }
}

void firmware_controller::write_to_board(const wire_event& sent, double t) {
    std::size_t done = 0;
    while (done < sent.bytes.size()) {
        const ssize_t n = write(board_.wire(), sent.bytes.data() + done, sent.bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            hooks_.note(t, "the board's serial line took no more bytes");
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// In virtual time the board's events are read while it runs ahead.
void firmware_controller::watch(std::vector<int>* fds) const {
    if (config_.virtual_time) {
        if (board_.waiting()) {
            fds->push_back(board_.events());
        }
        return;
    }
    for (int fd : {board_.wire(), board_.events()}) {
        if (fd >= 0) {
            fds->push_back(fd);
        }
    }
}

void firmware_controller::on_ready(int fd) {
    if (config_.virtual_time) {
        take_in(board_.read_events());
        return;
    }
    if (fd == board_.events()) {
        read_pins();
    } else {
        read_pins();  // what the board did before it answered
        read_replies();
    }
}

void firmware_controller::read_replies() {
    std::uint8_t bytes[4096];
    for (;;) {
        const ssize_t n = read(board_.wire(), bytes, sizeof bytes);
        if (n <= 0) {
            return;
        }
        take_replies({bytes, static_cast<std::size_t>(n)}, clock_.now());
    }
}

void firmware_controller::take_replies(std::span<const std::uint8_t> bytes, double t) {
    for (const wire_event& event : replies_.feed(bytes)) {
        if (event.what != wire_event::kind::frame) {
            hooks_.note(t, "from the board, not passed on: " + hex_bytes(event.bytes) + " (" +
                               describe_incoming(event) + ")");
            continue;
        }
        arduino_frame frame{};
        std::copy(event.bytes.begin(), event.bytes.end(), frame.begin());
        hooks_.reply(frame, t);
    }
}

// In virtual time the board is where the run is, and what it did has come in.
void firmware_controller::read_pins() {
    if (config_.virtual_time) {
        return;
    }
    for (const pin_event& event : board_.read_events()) {
        outputs_.take(event, run_time(event.cycle));
    }
    outputs_.flush_steps();
}

void firmware_controller::set_battery(battery_level level) {
    battery_ = level;
    board_.set_adc(battery_channels[0], battery_input_millivolts(level.first));
    board_.set_adc(battery_channels[1], battery_input_millivolts(level.second));
}

void firmware_controller::course_ended(double t) {
    if (config_.battery.when == battery_rule::drain::at_course_end) {
        drain(t);
    }
}

// In virtual time also the end of the last reply byte the board has sent beyond the run's time.
std::optional<double> firmware_controller::deadline() const {
    std::optional<double> next;
    if (!drained_ && config_.battery.when == battery_rule::drain::at_time) {
        next = config_.battery.at;
    }
    for (auto event = pending_.rbegin(); event != pending_.rend(); ++event) {
        if (event->pin == "TXD") {
            const double reply_end = run_time(event->cycle);
            next = std::min(next.value_or(reply_end), reply_end);
            break;
        }
    }
    return next;
}

void firmware_controller::on_time(double t) {
    if (config_.virtual_time) {
        deliver(t);
    }
    if (config_.battery.when == battery_rule::drain::at_time && t >= config_.battery.at) {
        drain(t);
    }
}

void firmware_controller::drain(double t) {
    if (drained_) {
        return;
    }
    drained_ = true;
    if (config_.virtual_time) {
        catch_up(t);
    }
    set_battery({0, 0});
    hooks_.note(t, "the battery ran down: both ADC inputs at 0 V");
}

// The board carries a motion under way on without the program, as the model does, up to the
// same horizon.
double firmware_controller::run_on(double t) {
    const double horizon = t + run_on_horizon_s;
    double at = t + std::chrono::duration<double>(last_requests_time).count();
    catch_up(at);  // the program's last requests (a stop, the tools up) are on their way
    const auto at_rest = [&] {
        return !outputs_.drivers_on() || at - std::max(outputs_.last_step_time(), t) >= quiet_s;
    };
    while (at < horizon && board_.running() && !at_rest()) {
        at = std::min(at + run_on_slice_s, horizon);
        catch_up(at);
    }
    return at;
}

void firmware_controller::finish(double t) {
    const double end = config_.virtual_time ? run_on(t) : t;
    // In real time the program's last requests are on their way, and then the board stops.
    const auto until = steady::now() + last_requests_time;
    while (!config_.virtual_time && board_.events() >= 0 && steady::now() < until) {
        pollfd events{board_.events(), POLLIN, 0};
        poll(&events, 1, 10);
        read_pins();
    }
    board_.stop();
    outputs_.finish(end);
    const wheel_steps& left = outputs_.left();
    const wheel_steps& right = outputs_.right();
    char text[160];
    std::snprintf(text, sizeof text,
                  "step pulses: left %ld forward %ld back, right %ld forward %ld back, %ld with "
                  "the drivers off",
                  left.forward, left.back, right.forward, right.back, outputs_.ignored_steps());
    hooks_.note(t, text);
}
