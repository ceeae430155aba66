// The built-in model of the controller as a part of the run: it answers every query at once,
// or in virtual time when its reply has gone over the line.
#pragma once

#include "controller_part.h"
#include "frame_codec.h"
#include "serial_line.h"

// A reply's frame on the line, each byte ten bits (8N1): in virtual time the reply's last byte
// arrives this long after the query's.
constexpr double reply_line_time = protocol::frame_size * 10.0 / protocol::baud;  // s

class model_controller final : public controller_part {
  public:
    // `reply_after`: how long after its query a reply arrives, 0 or reply_line_time.
    model_controller(controller_config config, controller_hooks hooks, double reply_after);

    void take(const wire_event& sent, double t) override;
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
