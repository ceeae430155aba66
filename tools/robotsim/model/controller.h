// The motor controller as the programs rely on it, and as the firmware carries it out: one
// motion at a time, the wheels stepped with the firmware's own ramp and top rate (model_wheels);
// a new motion or a stop replaces the one under way at once; every query answered at once with
// one frame; line tool and marker levels kept with their times; two battery readings.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/arduino.h"
#include "model/battery.h"
#include "model/model_wheels.h"
#include "model/motion.h"
#include "model/path.h"
#include "protocol/request_codes.h"

struct controller_config {
    double speed_up = 1;
    battery_rule battery;
    // The first argument of every run-mode reply; without it, the speed of the motion under way,
    // or at rest that of the last motion.
    std::optional<int> report_speed;
};

// Where the controller tells what it did of its own accord (a motion ended, the battery ran down).
using note_sink = std::function<void(double t, const std::string& text)>;

class controller {
  public:
    controller(controller_config config, note_sink note);

    // Acts on one request that arrived at time t (s), the serial line busy with more bytes until
    // `line_busy_until`; a query gives its reply.
    std::optional<arduino_message> receive(arduino_message request, double t,
                                           double line_busy_until = 0);
    // The program has printed "End": its course is over.
    void course_ended(double t);
    // Ends whatever has run out by time t; the caller comes back at next_deadline().
    void tick(double t);
    std::optional<double> next_deadline() const;
    // The program has gone at time t; a motion under way runs to its end as the controller
    // carries it out by itself, followed for run_on_horizon_s at most (one that never ends stays
    // where it is).
    void finish(double t);

    pose pose_at(double t) const;
    battery_level battery_at(double t) const;
    const robot_path& path() const { return path_; }
    int motions() const { return motions_; }

  private:
    void begin(motion_kind kind, int speed, int amount, double t, double line_busy_until);
    void halt(double t, const char* by);
    // The wheels' steps up to time t, in the robot's pose and path.
    void drive_to(double t) const;
    pose where() const;
    bool drained(double t) const;
    arduino_message run_mode_reply() const;
    arduino_message distance_reply(double t) const;
    arduino_message battery_reply(double t) const;

    controller_config config_;
    note_sink note_;
    // Moved on as the wheels step, whenever the run asks where the robot is.
    mutable robot_path path_;
    mutable model_wheels wheels_;
    std::optional<motion_kind> kind_;  // of the motion under way
    // When it ends, if it does; when `beyond`, only how far it has been followed, to be followed
    // on from there.
    std::optional<model_wheels::motion_end> end_;
    std::optional<motion_kind> last_kind_;
    int amount_ = 0;  // as asked, of the motion under way
    int last_speed_ = 0;
    int motions_ = 0;
    bool tool_down_[2] = {false, false};  // the line tool and the marker above level 0
    std::optional<double> course_end_;
    bool drain_told_ = false;
};

std::string describe_pose(pose p);
