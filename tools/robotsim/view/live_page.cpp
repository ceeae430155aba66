/*
 * Turns the events of a run into messages on the server's feed, and the orders waiting at that
 * server into calls on the panel port. Most events are published as they come, but the picture is
 * only marked as due: update() draws it once the gap has passed, and deadline() gives the time for
 * that. update() also finds changes of battery and console input by comparing with what was last
 * sent. Topics that hold a state retain one message, so a late page sees only the newest, while
 * console lines and frames keep a longer tail.
 */
#include "view/live_page.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "model/formatted.h"
#include "model/svg.h"
#include "model/trace.h"
#include "run/say.h"

namespace {

std::string line_json(const char* from, std::string_view text) {
    return "{\"from\":" + json_string(from) + ",\"text\":" + json_string(text) + "}";
}

// As "SIGSEGV (Segmentation fault)", so that the page's line reads as a sentence.
std::string signal_name(int sig) {
    const char* abbreviation = sigabbrev_np(sig);
    // Signals without an abbreviation, such as the real-time ones, give null here and are named by
    // number, as "signal 34".
    const std::string name =
        abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
    return name + " (" + strsignal(sig) + ")";
}

}  // namespace

bool live_page::start(int port) {
    std::string error;
    if (!server_.start(port, &error)) {
        say("--view: " + error);
        return false;
    }
    // No page need be connected yet: both messages are retained and replayed to each page that
    // opens.
    publish("hello", "{\"program\":" + json_string(program_) + "}", 1);
    publish_input_open(true);
    say("the page: " + server_.address());
    return true;
}

void live_page::publish(std::string_view topic, const std::string& json, std::size_t retain) {
    server_.feed().publish(topic, sse_event(topic, json), retain);
}

void live_page::publish_input_open(bool open) {
    publish("input", open ? "{\"open\":true}" : "{\"open\":false}", 1);
}

void live_page::on_ready(int /*fd*/) {
    for (const page_order& order : server_.take_orders()) {
        switch (order.what) {
            case page_order::kind::buttons:
                port_.buttons.hold(order.held, port_.clock.now());
                break;
            case page_order::kind::line:
                // A line may arrive after the input was closed; it is then dropped and not echoed,
                // so the page shows only typed lines that were passed on. The server takes lines
                // without their newline, so it is added here.
                if (port_.console.input_open()) {
                    port_.console.type(order.text + "\n");
                    publish("console", line_json("typed", order.text), kept_lines);
                }
                break;
            case page_order::kind::end_input:
                port_.console.close_input();
                break;
        }
    }
}

std::optional<double> live_page::deadline() const {
    // With nothing new to draw, no wake-up is asked for. The first picture is due at once, as
    // last_picture_ starts far in the past.
    if (changed_ || moving_) {
        return last_picture_ + picture_gap;
    }
    return std::nullopt;
}

void live_page::wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                     std::string_view meaning) {
    publish("frame",
            formatted("{\"t\":%.3f,\"who\":", t) + json_string(who) + ",\"bytes\":" +
                json_string(hex_bytes(bytes)) + ",\"meaning\":" + json_string(meaning) + "}",
            kept_frames);
    changed_ = true;
}

void live_page::note(double t, std::string_view text) {
    // A note is a frame without bytes: it counts towards kept_frames and makes a new picture due.
    wire(t, from_simulator, {}, text);
}

void live_page::unplugged(double t) {
    publish("cable", formatted(R"({"t":%.3f,"unplugged":true})", t), 1);
}

void live_page::console_line(double /*t*/, std::string_view line) {
    publish("console", line_json("program", line), kept_lines);
}

void live_page::buttons(double /*t*/, button_set held) {
    publish("buttons",
            formatted(R"({"decide":%s,"left":%s,"right":%s})", held.decide ? "true" : "false",
                      held.left ? "true" : "false", held.right ? "true" : "false"),
            1);
}

void live_page::update(double t, const run_snapshot& run) {
    const pose& last = run.path.where();
    // The robot is moving when it has left the last pose recorded in the path.
    moving_ = run.where.x != last.x || run.where.y != last.y || run.where.heading != last.heading;
    if (!battery_ || battery_->first != run.battery.first ||
        battery_->second != run.battery.second) {
        // The first call finds battery_ empty and so publishes. A reading of 742 goes out as 7.42.
        battery_ = run.battery;
        publish("battery",
                formatted(R"({"t":%.3f,"first":%.2f,"second":%.2f})", t, run.battery.first / 100.0,
                          run.battery.second / 100.0),
                1);
    }
    if (input_open_ != port_.console.input_open()) {
        input_open_ = !input_open_;
        publish_input_open(input_open_);
    }
    // The same sum as in deadline(), so a wake-up at that time is late enough to draw.
    if ((changed_ || moving_) && t >= last_picture_ + picture_gap) {
        show_picture(t, run);
    }
}

// The course so far, with the robot where it is by now.
void live_page::show_picture(double t, const run_snapshot& run) {
    // A copy, so that the leg still being driven is drawn without entering the run's own path.
    robot_path so_far = run.path;
    if (moving_) {
        so_far.move(run.where, t);
    }
    std::string svg = render_svg(so_far, {program_, run.motions});
    // Both are set even if the SVG turns out unchanged; otherwise deadline() would stay in the
    // past.
    changed_ = false;
    last_picture_ = t;
    if (svg != last_svg_) {
        server_.feed().publish("picture", sse_event("picture", svg), 1);
        last_svg_ = std::move(svg);
    }
}

void live_page::ended(double t, int wait_status, const run_snapshot& run) {
    // Cleared first, so that the last picture shows the path as recorded and deadline() asks for
    // no more. This picture does not wait for the gap.
    moving_ = false;
    server_.end_orders();
    show_picture(t, run);
    publish_input_open(false);
    // On Linux a status of 11 reads "was killed by SIGSEGV (Segmentation fault)", and 256 reads
    // "ended with exit status 1".
    const std::string text =
        WIFSIGNALED(wait_status)
            ? "was killed by " + signal_name(WTERMSIG(wait_status))
            : "ended with exit status " + std::to_string(WEXITSTATUS(wait_status));
    publish("status", formatted("{\"t\":%.3f,\"text\":", t) + json_string(text) + "}", 1);
}
