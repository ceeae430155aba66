#include "controller_part.h"

#include <algorithm>

namespace {

class model_controller final : public controller_part {
  public:
    model_controller(controller_config config, controller_hooks hooks, double reply_after)
        : hooks_(std::move(hooks)), reply_after_(reply_after), model_(config, hooks_.note) {}

    void take(const wire_event& sent, double t) override {
        if (sent.what != wire_event::kind::frame) {
            return;  // the model's reader skips what is not a whole frame
        }
        arduino_frame frame{};
        std::copy(sent.bytes.begin(), sent.bytes.end(), frame.begin());
        if (const auto reply = model_.receive(arduino_decode2(arduino_decode1(frame)), t)) {
            hooks_.reply(arduino_encode1(arduino_encode2(*reply)), t + reply_after_);
        }
    }
    void course_ended(double t) override { model_.course_ended(t); }
    void finish(double t) override { model_.finish(t); }

    pose pose_at(double t) const override { return model_.pose_at(t); }
    const robot_path& path() const override { return model_.path(); }
    int motions() const override { return model_.motions(); }
    battery_level battery_at(double t) const override { return model_.battery_at(t); }

    std::optional<double> deadline() const override { return model_.next_deadline(); }
    void on_time(double t) override { model_.tick(t); }

  private:
    controller_hooks hooks_;
    double reply_after_;
    controller model_;
};

}  // namespace

std::unique_ptr<controller_part> make_model_controller(controller_config config,
                                                       controller_hooks hooks, double reply_after) {
    return std::make_unique<model_controller>(config, std::move(hooks), reply_after);
}
