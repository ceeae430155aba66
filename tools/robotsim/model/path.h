// The record of one run: the robot's pose over time with the line tool's level, the marker's
// requests, and the stretches driven, from which the picture is drawn.
#pragma once

#include <vector>

#include "model/motion.h"

// A pose the robot was at, at time t (s), with the line tool's level from then on.
struct track_point {
    double t;
    pose at;
    int line;
};

// A straight stretch between two track points; ink when the line tool was above 0 on it.
struct stretch {
    pose from;
    pose to;
    int line;
    double t0;
    double t1;
    double length() const;
    bool ink() const { return line > 0; }
};

struct level_change {
    double t;
    int level;
};

struct mark_dot {
    double t;
    pose at;
    int level;
};

class robot_path {
  public:
    robot_path();

    const pose& where() const { return points_.back().at; }
    int line() const { return points_.back().line; }

    // The robot has reached `to` at time t.
    void move(pose to, double t);
    void set_line(int level, double t);
    // Every marker request is kept; one with a level above 0 leaves a dot where the robot is.
    void set_marker(int level, pose at, double t);

    const std::vector<track_point>& points() const { return points_; }
    const std::vector<level_change>& line_levels() const { return line_levels_; }
    const std::vector<level_change>& marker_levels() const { return marker_levels_; }
    const std::vector<mark_dot>& marks() const { return marks_; }

    std::vector<stretch> stretches() const;
    int ink_stretches() const;
    double ink_length() const;
    double travelled() const;

  private:
    std::vector<track_point> points_;
    std::vector<level_change> line_levels_;
    std::vector<level_change> marker_levels_;
    std::vector<mark_dot> marks_;
};
