// The emulated board as the board tests drive it in virtual time: run to a cycle, the firmware's
// reply bytes on TXD kept apart from its other pin events, and the replies read back as frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board/board_process.h"
#include "firmware/config.h"
#include "lib/arduino.h"

constexpr std::uint64_t cycles_per_ms = config::cpu_hz / 1000;
// The chip's byte time at the firmware's settings: 10 bits of 8 x (UBRR + 1) cycles with U2X,
// UBRR 16 for 115200 baud.
constexpr std::uint64_t byte_cycles = 10 * 8 * 17;

struct board_session {
    board_process board;
    std::vector<pin_event> events;            // every pin event but TXD's, in board time
    std::vector<std::uint8_t> replies;        // the bytes the firmware sent
    std::vector<std::uint64_t> reply_cycles;  // the end of each reply byte

    // A board that does not start fails the case.
    void start(const board_start& how) {
        std::string error;
        if (!board.start(how, &error)) {
            ADD_FAILURE() << error;
        }
    }
    void run_to(std::uint64_t cycle) {
        for (pin_event& e : board.run_to(cycle)) {
            if (e.pin == "TXD") {
                replies.push_back(static_cast<std::uint8_t>(e.level));
                reply_cycles.push_back(e.cycle);
            } else {
                events.push_back(std::move(e));
            }
        }
    }
    void run_for_ms(double ms) {
        run_to(board.cycle() + static_cast<std::uint64_t>(ms * cycles_per_ms));
    }

    // The replies so far, whole frames only.
    std::vector<arduino_message> replied() const {
        std::vector<arduino_message> out;
        for (std::size_t at = 0; at + 7 <= replies.size(); at += 7) {
            arduino_frame frame{};
            std::copy_n(replies.begin() + static_cast<long>(at), 7, frame.begin());
            out.push_back(arduino_decode2(arduino_decode1(frame)));
        }
        return out;
    }
};
