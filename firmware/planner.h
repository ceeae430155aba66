// The motion planner: one motion at a time, a straight run or a turn, turned into the two
// wheels' step pulses on the step tick. Each wheel counts its steps from where it stood when
// the motion was asked for and stops exactly on its target; its step rate follows a trapezoid
// (start at once up to the start rate, then at most the acceleration up to the cruise rate and
// down again in time to stop on the target). A new motion or a stop replaces the one under way
// at once: the wheels ramp from the rate they have to what the new one asks.
#pragma once

#include <stdint.h>

enum class motion_kind : uint8_t { straight, turn };

// Step rates in 1/65536 steps per tick: the phase a wheel's step accumulator gains each tick.
using step_rate = uint16_t;

struct wheel_target {
    int32_t steps;     // signed: positive drives this wheel forward
    step_rate cruise;  // 0: stand still and never arrive
};

// What a motion request asks of the two wheels, worked out before it replaces the motion under
// way (the arithmetic takes longer than the wheels may wait).
struct motion_plan {
    motion_kind kind;
    int16_t speed;  // as asked, for the run-mode reply
    wheel_target left;
    wheel_target right;
};

// Steps of one wheel for a straight run of `cm` or a turn of `degrees` (rounded to the step).
uint32_t steps_for_cm(int16_t cm);
uint32_t steps_for_degrees(int16_t degrees);
// A speed in cm/s or deg/s as a wheel's step rate, held to the highest rate a wheel can step.
step_rate rate_for_cm_per_s(int16_t speed);
step_rate rate_for_degrees_per_s(int16_t speed);

motion_plan plan_motion(motion_kind kind, int16_t speed, int16_t amount);

// The pins for one tick: which wheels step now, and which way each wheel turns.
struct step_pulses {
    bool left_step;
    bool right_step;
    bool left_forward;
    bool right_forward;
};

class planner {
  public:
    void begin(const motion_plan& plan);
    void stop();
    // Called tick_hz times a second while busy().
    step_pulses tick();

    // A motion asked for and not ended yet (a stop ends it at once; speed 0 never ends).
    bool running() const { return running_; }
    motion_kind kind() const { return kind_; }
    // The speed of the motion under way, or of the last one.
    int16_t speed() const { return speed_; }
    // Either wheel still turning, or a motion still to be run: the step tick is needed.
    bool busy() const;
    // The signed steps of each wheel since the motion under way, or the last one, began.
    int32_t left_steps() const { return left_.position; }
    int32_t right_steps() const { return right_.position; }
    // The wheel's rate now, for the ramp's checks.
    step_rate left_rate() const { return left_.rate; }
    step_rate right_rate() const { return right_.rate; }

  private:
    struct wheel {
        int32_t position = 0;
        int32_t target = 0;
        bool hold = true;  // no target: come to rest and stay
        step_rate cruise = 0;
        step_rate rate = 0;
        bool forward = true;
        bool braking = false;  // for the target, down to the start rate
        uint16_t phase = 0;

        void aim(const wheel_target& t);
        void halt();
        void ramp();
        bool step();
        bool arrived() const { return !hold && rate == 0 && position == target; }
    };

    wheel left_;
    wheel right_;
    bool running_ = false;
    bool endless_ = false;
    motion_kind kind_ = motion_kind::straight;
    int16_t speed_ = 0;
    uint8_t ticks_to_ramp_ = 0;
};
