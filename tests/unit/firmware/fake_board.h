// The board as the firmware's dispatch sees it, in memory: the servo levels last set, the ADC
// counts the batteries read, and the wheels' step interrupts, which make the planned steps at
// their times.
#pragma once

#include <cstdint>

#include "firmware/planner.h"

struct fake_board_state {
    int line_tool_level = -1;  // -1: never set
    int marker_level = -1;
    std::uint16_t battery_counts[2] = {0, 0};
    std::int32_t made[2] = {0, 0};  // steps since the counts were taken, forwards positive
    bool stopped = false;           // the emergency stop holds
};

extern fake_board_state fake_board;

// Makes each wheel's planned steps at the times their segments give, taking a segment from the
// planner whenever the one under way is done, as the step interrupts and the main loop do.
class fake_stepper {
  public:
    explicit fake_stepper(planner& motion) : motion_(motion) {}
    // Every step due within the next `seconds`.
    void run_for(double seconds);
    // Until both wheels rest and the motion has ended, or `limit_s` has gone; false then.
    bool run_to_rest(double limit_s);
    double now() const { return now_; }

  private:
    struct wheel {
        step_segment segment{};
        std::uint16_t left = 0;
        double next_step = 0;
    };
    bool step_due(wheel& w, wheel_profile& profile, std::int32_t* made, double until);

    planner& motion_;
    wheel wheels_[2];
    double now_ = 0;
};
