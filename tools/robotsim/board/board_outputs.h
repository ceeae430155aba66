// What the firmware's pins did, turned back into the robot's run: the wheels' step pulses with
// their direction pins into a path (a differential drive, each step a fixed length of wheel
// travel), the servo pulses of the line tool and the marker into their levels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/board_process.h"
#include "model/path.h"

// The pins and the geometry, as the firmware's configuration gives them.
struct board_wiring {
    std::string left_step;
    std::string left_dir;
    std::string right_step;
    std::string right_dir;
    std::string enable;  // active low, common to both drivers
    std::string line_servo;
    std::string marker_servo;
    // The same outputs as the hardware timer's compare channels (OC1A, OC1B): widths that the
    // firmware sets there count in place of the pin's pulses, which the emulator keeps at the
    // width first set; they count only once the pin has shown itself an output.
    std::string line_compare;
    std::string marker_compare;
    double steps_per_cm;      // of one wheel's travel on a straight run
    double steps_per_degree;  // of each wheel on a turn on the spot
    double servo_zero_us;     // the pulse width of level 0
    double servo_us_per_level;
    std::uint64_t cycles_per_us;  // of the board's clock
};

// Step pulses that one wheel made, forward and back.
struct wheel_steps {
    long forward = 0;
    long back = 0;
};

class board_outputs {
  public:
    board_outputs(board_wiring wiring, robot_path* path);

    // One pin event, at time t of the run (s): a level, or for a compare output a width in us.
    // Pin changes within one microsecond count as one instant.
    void take(const pin_event& event, double t);
    // The events so far are all there is for now: the pose takes in the last instant's steps.
    void flush_steps();
    // The program asked for this marker level at t. Asked again for the level the output already
    // holds, the marker is set again where the robot stands: the servo shows no change, but
    // the program meant a mark there.
    void marker_requested(int level, double t);
    bool drivers_on() const { return enabled_; }
    double last_step_time() const { return last_step_t_; }
    // The run is over at t: the path ends where the wheels stopped.
    void finish(double t);

    const wheel_steps& left() const { return left_; }
    const wheel_steps& right() const { return right_; }
    // Steps made while the drivers were disabled, which a real driver ignores.
    long ignored_steps() const { return ignored_; }
    pose where() const;

  private:
    enum class wheel { left, right };
    void step(wheel which, bool forward, std::uint64_t micros, double t);
    void servo_edge(bool line_tool, int level, std::uint64_t micros, double t);
    void servo_width(bool line_tool, double width_us, double t);
    void settle(double t);

    board_wiring wiring_;
    robot_path* path_;
    wheel_steps left_;
    wheel_steps right_;
    long ignored_ = 0;
    bool left_forward_ = false;
    bool right_forward_ = false;
    bool enabled_ = false;
    // Exact pose, heading unbounded in degrees; the path takes a point whenever the wheels'
    // pattern (which turn, which way) changes, so straight runs and turns stay whole stretches.
    pose at_;
    int pattern_ = -1;
    struct {
        int left = 0;  // steps, negative back
        int right = 0;
        std::uint64_t micros = 0;
        double t = 0;
    } due_;  // the steps of the last instant, not in the pose yet
    double last_step_t_ = 0;
    bool moved_since_point_ = false;
    std::optional<std::uint64_t> line_rise_;
    std::optional<std::uint64_t> marker_rise_;
    int line_level_ = 0;
    int marker_level_ = 0;
    bool line_from_compare_ = false;
    bool marker_from_compare_ = false;
    // The emulator reports a pin's level only while the pin is an output (or pulled up).
    bool line_pin_output_ = false;
    bool marker_pin_output_ = false;
};
