// robotsim's clock, as the simulated platform and robotsim share it (robotsim --virtual-time).
//
// robotsim puts two files into the folder of ROBOT_SIM_DIR: `clock`, a Unix seqpacket socket,
// and `clock-sent`, eight bytes that count the bytes the program has written to ttyACM0. Where
// they are, every sleep of the program is a message to robotsim: each thread connects at its
// first sleep and then, sleep by sleep, sends `sleep` and waits until robotsim answers `wake`.
// A stop request for a sleeping thread comes from the requesting thread as `stop` on the
// sleeper's connection; robotsim answers `stopped` (after a `wake` that crossed it, if any).
// A thread's connection closes when it ends. When the program begins to exit, it says `exiting`
// on a connection of its own, before anything else of the exit runs: from then on the run's time
// stands still and the program's sleeps are real. Without the files the program sleeps for real.
#pragma once

#include <atomic>
#include <cstdint>

namespace run_clock {

constexpr const char* socket_file = "clock";
constexpr const char* sent_file = "clock-sent";

enum class kind : std::uint32_t { sleep = 1, stop, wake, stopped, exiting };

struct message {
    kind what;
    std::int32_t tid;  // the sleeper's, in the program's messages
    std::uint64_t us;  // the length of a sleep
};

// The count in `clock-sent`, mapped by both sides and used through std::atomic_ref. The program
// adds one after each byte that a write has handed to the pseudo-terminal, so that robotsim can
// tell when every byte written before a sleep has arrived: the pseudo-terminal passes bytes on
// asynchronously, so a thread can be asleep while its last frame is still on its way.
using sent_count = std::atomic_ref<std::uint64_t>;
static_assert(sent_count::is_always_lock_free, "shared between two processes");

}  // namespace run_clock
