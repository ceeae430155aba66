/*
 * Records a run as a growing list of track points and works out lengths from it on demand. Moves
 * and line level changes append points, while marker requests go to lists of their own. The sums
 * all go through stretches(), which pairs neighbouring points and drops pairs that cover no
 * ground.
 */
#include "model/path.h"

#include <cmath>

namespace {

// Shorter steps than this are rounding, not travel.
constexpr double still = 1e-9;

}  // namespace

double stretch::length() const {
    return std::hypot(to.x - from.x, to.y - from.y);
}

// The first point, at time 0, keeps points_ from ever being empty, which where() and line() rely
// on.
robot_path::robot_path() : points_{{0.0, pose{}, 0}} {}

void robot_path::move(pose to, double t) {
    points_.push_back({t, to, line()});
}

void robot_path::set_line(int level, double t) {
    line_levels_.push_back({t, level});
    // A second point at the same pose makes the new level hold from here on.
    points_.push_back({t, where(), level});
}

void robot_path::set_marker(int level, pose at, double t) {
    marker_levels_.push_back({t, level});
    if (level > 0) {
        marks_.push_back({t, at, level});
    }
}

std::vector<stretch> robot_path::stretches() const {
    std::vector<stretch> out;
    for (std::size_t i = 1; i < points_.size(); ++i) {
        const track_point& a = points_[i - 1];
        const track_point& b = points_[i];
        const stretch s{a.at, b.at, a.line, a.t, b.t};
        if (s.length() > still) {
            out.push_back(s);
        }
    }
    return out;
}

int robot_path::ink_stretches() const {
    int n = 0;
    for (const stretch& s : stretches()) {
        n += s.ink() ? 1 : 0;
    }
    return n;
}

double robot_path::ink_length() const {
    double sum = 0;
    for (const stretch& s : stretches()) {
        sum += s.ink() ? s.length() : 0;
    }
    return sum;
}

double robot_path::travelled() const {
    double sum = 0;
    for (const stretch& s : stretches()) {
        sum += s.length();
    }
    return sum;
}
