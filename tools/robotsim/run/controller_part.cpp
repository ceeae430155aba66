#include "run/controller_part.h"

#include <algorithm>
#include <deque>

namespace {

class model_controller final : public controller_part {
  public:
    model_controller(controller_config config, controller_hooks hooks, double line_time)
        : hooks_(std::move(hooks)), line_time_(line_time), model_(config, hooks_.note) {}

    void take(const wire_event& sent, double t) override {
        if (sent.what != wire_event::kind::frame) {
            return;  // the model's reader skips what is not a whole frame
        }
        arduino_frame frame{};
        std::copy(sent.bytes.begin(), sent.bytes.end(), frame.begin());
        // One frame after another on the line: one written behind another comes in after it.
        line_free_at_ = std::max(t, line_free_at_) + line_time_;
        on_line_.push_back({frame, line_free_at_});
        hear(t);
    }
    void course_ended(double t) override {
        hear(t);
        model_.course_ended(t);
    }
    void finish(double t) override {
        // What the program wrote before its end is on the line and comes in all the same.
        const double last = on_line_.empty() ? t : std::max(t, on_line_.back().heard_at);
        hear(last);
        model_.finish(last);
    }

    pose pose_at(double t) const override { return model_.pose_at(t); }
    const robot_path& path() const override { return model_.path(); }
    int motions() const override { return model_.motions(); }
    battery_level battery_at(double t) const override { return model_.battery_at(t); }

    std::optional<double> deadline() const override {
        std::optional<double> next = model_.next_deadline();
        if (!on_line_.empty()) {
            next = std::min(next.value_or(on_line_.front().heard_at), on_line_.front().heard_at);
        }
        return next;
    }
    void on_time(double t) override {
        hear(t);
        model_.tick(t);
    }

  private:
    struct frame_on_line {
        arduino_frame frame;
        double heard_at;  // when its last byte has come in
    };

    // Every frame whose last byte has come in by t, each at its own moment; the reply leaves
    // then and is on the program's side a frame's line time later.
    void hear(double t) {
        while (!on_line_.empty() && on_line_.front().heard_at <= t) {
            const frame_on_line next = on_line_.front();
            on_line_.pop_front();
            model_.tick(next.heard_at);
            const arduino_message request = arduino_decode2(arduino_decode1(next.frame));
            if (const auto reply = model_.receive(request, next.heard_at, line_free_at_)) {
                hooks_.reply(arduino_encode1(arduino_encode2(*reply)), next.heard_at + line_time_);
            }
        }
    }

    controller_hooks hooks_;
    double line_time_;
    std::deque<frame_on_line> on_line_;
    double line_free_at_ = 0;  // when the last frame written has come in
    controller model_;
};

}  // namespace

std::unique_ptr<controller_part> make_model_controller(controller_config config,
                                                       controller_hooks hooks, double line_time) {
    return std::make_unique<model_controller>(config, std::move(hooks), line_time);
}
