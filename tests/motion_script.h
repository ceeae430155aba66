// For tests of motion sequences on the fake platform: a controller that carries out every motion
// in one poll, and the exchanges that a sequence written as a short script must produce.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "request_codes.h"
#include "serial_line.h"

namespace motion_script {

// Reported while a motion is under way; never expected as a speed of a later motion.
constexpr std::int16_t moving_speed = 99;

constexpr long long reply_delay_us = 1'000;
constexpr unsigned reply_wait_us = protocol::reply_window_us;
constexpr unsigned poll_pause_us = 100'000;

// The first run-mode query after a straight run or a turn reports that motion; every other query
// is answered with a stop whose first argument is `feedback`. The fake calls a copy of the peer
// each time, so what it remembers lives outside it.
inline void install_motion_peer(std::int16_t feedback) {
    auto moving = std::make_shared<std::int16_t>(0);
    fake::set_peer([feedback, moving](arduino_message m, long long now) {
        if (m.code == request_straight || m.code == request_turn) {
            *moving = m.code;
        } else if (m.code == request_runmode_query) {
            const arduino_message reply = *moving != 0 ? arduino_message{*moving, moving_speed, 0}
                                                       : arduino_message{request_stop, feedback, 0};
            fake::rx_push(reply, now + reply_delay_us);
            *moving = 0;
        }
    });
}

struct expectation {
    std::vector<fake::timed_message> sent;
    std::vector<unsigned> sleeps;
};

// A script is a list of words separated by blanks:
//   str:V,D  turn:V,A  stop  line:L  marker:M   one request; V may be `s`, the feedback speed
//   wait                                          the two polls that the motion peer needs
//   sleep:MS                                      a pause in milliseconds
inline expectation expect(const std::string& script, std::int16_t feedback) {
    expectation e;
    long long t = 0;
    const auto send = [&](std::int16_t code, int a1, int a2) {
        e.sent.push_back({t, {code, static_cast<std::int16_t>(a1), static_cast<std::int16_t>(a2)}});
    };
    const auto pause = [&](unsigned us) {
        e.sleeps.push_back(us);
        t += us;
    };
    std::istringstream words(script);
    for (std::string word; words >> word;) {
        const std::string name = word.substr(0, word.find(':'));
        std::vector<int> args;
        if (word.find(':') != std::string::npos) {
            std::istringstream list(word.substr(word.find(':') + 1));
            for (std::string a; std::getline(list, a, ',');) {
                args.push_back(a == "s" ? feedback : std::stoi(a));
            }
        }
        if (name == "str" && args.size() == 2) {
            send(request_straight, args[0], args[1]);
        } else if (name == "turn" && args.size() == 2) {
            send(request_turn, args[0], args[1]);
        } else if (name == "stop" && args.empty()) {
            send(request_stop, 0, 0);
        } else if (name == "line" && args.size() == 1) {
            send(request_line, args[0], 0);
        } else if (name == "marker" && args.size() == 1) {
            send(request_marker, args[0], 0);
        } else if (name == "wait" && args.empty()) {
            for (int poll = 0; poll < 2; ++poll) {
                send(request_runmode_query, 0, 0);
                pause(reply_wait_us);
                pause(poll_pause_us);
            }
        } else if (name == "sleep" && args.size() == 1) {
            pause(static_cast<unsigned>(args[0]) * 1000);
        } else {
            throw std::invalid_argument("bad script word: " + word);
        }
    }
    return e;
}

inline std::string repeat(const std::string& part, int times) {
    std::string whole;
    for (int i = 0; i < times; ++i) {
        whole += part + ' ';
    }
    return whole;
}

}  // namespace motion_script

// Printed by gtest when the sequences differ.
namespace fake {
inline void PrintTo(const timed_message& m, std::ostream* os) {
    *os << "{" << m.at_us << " us: " << m.message.code << ", " << m.message.arg1 << ", "
        << m.message.arg2 << "}";
}
inline bool operator==(const timed_message& a, const timed_message& b) {
    return a.at_us == b.at_us && a.message == b.message;
}
}  // namespace fake
