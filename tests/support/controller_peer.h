// A program of build/sim/ run directly against a stand-in for the motor controller on a real
// pseudo-terminal, so that a test decides what its standard streams are (a pipe it may close, the
// terminal of a shell) and sees every byte the program writes to the link as it comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/arduino.h"
#include "protocol/frame_assembler.h"
#include "protocol/request_codes.h"
#include "tests/support/process.h"

// What the stand-in answers to the queries.
struct peer_replies {
    arduino_message runmode;
    arduino_message battery;
};

// In the middle of a straight run at 30 cm/s with full batteries, so that the courses poll on
// and the battery watch never ends them.
inline constexpr peer_replies driving_replies{{request_straight, 30, 0}, {1, 742, 731}};
// At rest with the batteries at 0, so that autocourse's battery watch ends its course at once.
inline constexpr peer_replies flat_replies{{request_stop, 0, 0}, {1, 0, 0}};

// The controller's side of the link: every whole frame the program sends is kept, and each query
// is answered at once.
class controller_peer {
  public:
    explicit controller_peer(peer_replies replies = driving_replies);
    controller_peer(const controller_peer&) = delete;
    controller_peer& operator=(const controller_peer&) = delete;
    ~controller_peer();

    // The folder for the program's ROBOT_SIM_DIR: its serial device and its GPIO file.
    const std::string& sim_dir() const { return folder_.path(); }

    // The pseudo-terminal the program opens as its serial device.
    const std::string& link_path() const { return link_path_; }

    // A push button held (level 0) or released, by its BCM pin.
    void set_pin(int pin, bool held);
    // The levels of the GPIO file, one character a pin.
    std::string gpio_levels() const;

    // Bytes from the controller's side, as a controller that talks out of turn would send them.
    void send(const std::string& bytes);

    std::vector<arduino_message> frames() const;
    // The frames without the queries.
    std::vector<arduino_message> requests() const;
    // Bytes that were no part of a whole frame: frames cut short, bytes without a frame.
    int broken_bytes() const;
    std::size_t queries() const;

    // Until everything the program has written so far has been read: call it once the program
    // has ended, before looking at its frames.
    void settle();

    // Until `count` frames have come with code `code` (any code when 0); false if not in time.
    bool wait_for(std::int16_t code, std::size_t count, std::chrono::milliseconds limit);
    // Until the last frames that came are `tail`, in this order; false if not in time.
    bool wait_for_tail(const std::vector<arduino_message>& tail, std::chrono::milliseconds limit);

    // Whether the port is in exclusive mode now (TIOCEXCL), which turns away every open but
    // root's; nothing where that cannot be asked (qemu-user does not pass the question on).
    std::optional<bool> exclusive() const;
    // Whether a program opening the port now could take its lock (never while the port is in
    // exclusive mode, unless the test is root).
    bool lock_free() const;

  private:
    void read_wire();
    void take(std::uint8_t byte);
    void answer(const arduino_message& query);

    const peer_replies replies_;
    temp_folder folder_;
    std::string link_path_;
    int master_ = -1;
    int slave_ = -1;  // kept open, so that the terminal outlives the program's use of it
    int gpio_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<arduino_message> frames_;
    protocol::frame_assembler assembler_;
    int broken_ = 0;
    std::size_t queries_ = 0;
    long quiet_polls_ = 0;  // polls that found nothing to read
    std::jthread reader_;
};
