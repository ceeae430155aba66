// The built-in model of the controller as a part of the run: it answers every query at once.
#pragma once

#include "controller_part.h"

class model_controller final : public controller_part {
  public:
    model_controller(controller_config config, controller_hooks hooks);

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
    controller model_;
};
