/*
 * Plays the scenario's steps in order; next_ is the first one not yet pressed.
 */
#include "scenario_panel.h"

std::optional<double> scenario_panel::deadline() const {
    if (next_ < steps_.size()) {
        return steps_[next_].at;
    }
    return std::nullopt;
}

void scenario_panel::on_time(double t) {
    // A late wake presses each overdue step in turn, so none is skipped.
    while (next_ < steps_.size() && steps_[next_].at <= t) {
        buttons_.hold(steps_[next_++].held, t);
    }
}
