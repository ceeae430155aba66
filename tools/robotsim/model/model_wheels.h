// The model's wheels, driven as the firmware drives them: the firmware's own planner, from the
// same configuration header, plans each wheel's segments of steps with the same ramp and top
// rate, a queue of them ahead as the firmware keeps, and the steps come at the times the
// segments give. The steps move the robot as a differential drive, each a fixed length of wheel
// travel. The model thus moves as the firmware makes the floor robot move, ramps, replaced
// motions and stops included. (Its header keeps the firmware's out: the planner's names are
// its own.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class model_wheels {
  public:
    // Times divided by `speed_up`.
    explicit model_wheels(double speed_up);
    model_wheels(const model_wheels& other);
    model_wheels& operator=(const model_wheels&) = delete;
    ~model_wheels();

    struct place {
        double x;  // cm
        double y;
        double heading;  // deg, unbounded
    };
    // Where the robot stood at time t when the wheels' directions changed: a corner of its path.
    using step_sink = std::function<void(double t, place at)>;

    // A straight run (turn false) or a turn as the request carries it, at time t, the serial
    // line busy with more bytes until `line_busy_until`; every step due before it is made first.
    void begin(bool turn, int speed, int amount, double t, double line_busy_until,
               const step_sink& steps);
    void stop(double t, const step_sink& steps);
    // The tools' levels at time t: a tool down (either above level 0) holds the drivers.
    void tools(bool down, double t);
    // Makes every step due by time t.
    void advance(double t, const step_sink& steps);

    // The motion asked for has not ended: its last step is still to come, or it never ends.
    bool running() const;
    // When the motion begun or stopped last makes its last step, if it ends, followed ahead as
    // far as `horizon`: an end past it is told as the horizon with `beyond` set, and the next
    // call follows on from there. A run of 1000 s at cruise is 256,000 segments of each wheel,
    // too many to sum at once in a loop that must press the next button on time.
    struct motion_end {
        double t;
        bool beyond;
    };
    std::optional<motion_end> end_time(double horizon);
    // A wheel still has a step to make.
    bool turning() const;
    // Where the steps made so far have taken the robot, and when the last one was made.
    place where() const;
    double last_step_time() const;
    // The cm of straight run that the left wheel's steps since the motion under way, or the last
    // one, began make, rounded as the firmware's distance reply rounds them.
    std::int16_t left_cm() const;
    // The cm of the straight run (turn false) or the degrees of the turn under way done so far,
    // signed as the request's amount.
    double done(bool turn) const;

  private:
    // The planner and the wheels' queues, from the firmware's own headers.
    struct drive;
    std::unique_ptr<drive> drive_;
    // A copy of the drive as the motion began, run ahead for its end.
    struct end_search;
    std::unique_ptr<end_search> search_;
    void start_end_search();
};
