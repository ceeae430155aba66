// A program of build/sim/ run directly against a stand-in for the motor controller on a real
// pseudo-terminal, so that a test decides what its standard streams are (a pipe it may close, the
// terminal of a shell) and sees every byte the program writes to the link as it comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arduino.h"
#include "process.h"

// The controller's side of the link: every whole frame the program sends is kept, and each query
// is answered at once as by a controller in the middle of a straight run at 30 cm/s with full
// batteries, so that the courses poll on and the battery watch never ends them.
class controller_peer {
  public:
    controller_peer();
    controller_peer(const controller_peer&) = delete;
    controller_peer& operator=(const controller_peer&) = delete;
    ~controller_peer();

    // The folder for the program's ROBOT_SIM_DIR: its serial device and its GPIO file.
    const std::string& sim_dir() const { return folder_.path(); }

    // A push button held (level 0) or released, by its BCM pin.
    void set_pin(int pin, bool held);

    std::vector<arduino_message> frames() const;
    // Bytes that were no part of a whole frame: frames cut short, bytes without a frame.
    int broken_bytes() const;
    std::size_t queries() const;

    // Until everything the program has written so far has been read: call it once the program
    // has ended, before looking at its frames.
    void settle();

    // Until `count` frames have come with code `code` (any code when 0); false if not in time.
    bool wait_for(std::int16_t code, std::size_t count, std::chrono::milliseconds limit);

  private:
    void read_wire();
    void take(std::uint8_t byte);
    void answer(const arduino_message& query);

    temp_folder folder_;
    int master_ = -1;
    int slave_ = -1;  // kept open, so that the terminal outlives the program's use of it
    int gpio_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<arduino_message> frames_;
    std::vector<std::uint8_t> partial_;
    int broken_ = 0;
    std::size_t queries_ = 0;
    long quiet_polls_ = 0;  // polls that found nothing to read
    std::jthread reader_;
};

// What a program starts with: descriptors the child gets as 0, 1 and 2 (/dev/null for -1),
// signals ignored as by nohup, and a process group of its own under the test, which is never
// orphaned (in an orphaned group, as under a detached script, the kernel drops the stopping
// signals' default action).
struct program_streams {
    int in = -1;
    int out = -1;
    int err = -1;
    std::vector<int> ignored = {};
    bool own_group = false;
};

// Starts `command` (through the emulator in a cross build) with ROBOT_SIM_DIR set to the peer's
// folder and no core dumps. Returns its pid.
pid_t start_program(const std::vector<std::string>& command, const controller_peer& peer,
                    const program_streams& streams);

// A child's wait status once it has ended; nothing when it still runs after `limit`.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit);

// The status in words, for failure messages.
std::string describe_status(const std::optional<int>& status);

bool ended_by_signal(const std::optional<int>& status, int sig);

// The meaning of a frame as the tests compare it: "straight 30 90", "stop", "line 0", ...
std::string frame_name(const arduino_message& m);
std::vector<std::string> frame_names(const std::vector<arduino_message>& frames);
