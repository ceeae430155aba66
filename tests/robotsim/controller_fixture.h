// A simulated controller driven by hand, with the times of its requests given by the test.
#pragma once

#include <string>
#include <vector>

#include "model/controller.h"

// Wraps a controller so that a test sends requests at times it chooses and reads back the replies
// and the collected notes. Arguments are cut to 16 bits, and run_mode relies on its query being
// answered.
struct controller_fixture {
    explicit controller_fixture(controller_config config = {})
        : sim(config, [this](double t, const std::string& text) {
              notes.push_back({t, text});
          }) {}

    std::optional<arduino_message> send(int code, int arg1, int arg2, double t) {
        return sim.receive({static_cast<std::int16_t>(code), static_cast<std::int16_t>(arg1),
                            static_cast<std::int16_t>(arg2)},
                           t);
    }
    void straight(int speed, int distance, double t) { send(request_straight, speed, distance, t); }
    void turn(int speed, int angle, double t) { send(request_turn, speed, angle, t); }
    void line(int level, double t) { send(request_line, level, 0, t); }
    void marker(int level, double t) { send(request_marker, level, 0, t); }
    arduino_message run_mode(double t) { return *send(request_runmode_query, 0, 0, t); }

    struct note {
        double t;
        std::string text;
    };
    // Declared before sim, so that the vector exists before the controller that is given the
    // callback writing to it, and outlives it.
    std::vector<note> notes;
    controller sim;
};
