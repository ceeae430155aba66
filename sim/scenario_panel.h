// The panel of --buttons: each step of the scenario pressed at its time.
#pragma once

#include <vector>

#include "panel.h"

class scenario_panel final : public loop_part {
  public:
    scenario_panel(std::vector<button_step> steps, const panel_port& port)
        : steps_(std::move(steps)), buttons_(port.buttons) {}

    std::optional<double> deadline() const override;
    void on_time(double t) override;

  private:
    std::vector<button_step> steps_;  // in the order of their times
    std::size_t next_ = 0;
    button_port& buttons_;
};
