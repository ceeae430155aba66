/*
 * Plays the far end of a serial link on a pseudo-terminal. A reader thread polls the master side,
 * feeds each byte to the frame assembler, records whole frames and answers the run-mode and
 * battery queries, while the test's thread sends bytes, sets pins and looks at the record. Frames,
 * counters and assembler are shared under one mutex; the condition variable is notified after a
 * whole frame and after a quiet poll, and the waiting calls sleep on it.
 */
#include "tests/support/controller_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/sim_folder.h"
#include "protocol/request_codes.h"

namespace {}  // namespace

controller_peer::controller_peer(peer_replies replies) : replies_(replies) {
    // Non-blocking, so that read_wire can read until nothing is left and return; a blocking read
    // would keep the reader from seeing a stop request.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("pseudo-terminal");
    }
    link_path_ = ptsname(master_);
    // While this side is open, the program closing the port causes no hang-up on the master. Poll
    // would return at once for a hang-up, and the quiet polls that settle waits for would stop.
    slave_ = open(link_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) {
        throw std::runtime_error("pseudo-terminal's other side");
    }
    cfmakeraw(&tio);  // as the program sets it, so that no byte is changed before it does
    tcsetattr(slave_, TCSANOW, &tio);
    if (symlink(link_path_.c_str(), folder_.file(sim_folder::serial_file).c_str()) != 0) {
        throw std::runtime_error("symlink");
    }
    gpio_ = open(folder_.file(sim_folder::gpio_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::string released(sim_folder::gpio_pins, sim_folder::high);
    if (gpio_ < 0 || write(gpio_, released.data(), released.size()) != sim_folder::gpio_pins) {
        throw std::runtime_error("gpio file");
    }
    // Started last, as the thread uses master_ at once. The 10 ms timeout bounds how long a stop
    // request goes unseen.
    reader_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 10) > 0) {
                read_wire();
            } else {
                {
                    std::lock_guard lock(mutex_);
                    ++quiet_polls_;
                }
                changed_.notify_all();
            }
        }
    });
}

controller_peer::~controller_peer() {
    // The thread must be gone before master_ is closed, or it would poll a descriptor that is
    // closed or already reused.
    reader_.request_stop();
    reader_.join();
    for (int fd : {master_, slave_, gpio_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void controller_peer::set_pin(int pin, bool held) {
    const char level = held ? sim_folder::low : sim_folder::high;
    if (pwrite(gpio_, &level, 1, pin) != 1) {
        throw std::runtime_error("gpio file");
    }
}

std::string controller_peer::gpio_levels() const {
    std::string levels(sim_folder::gpio_pins, '?');
    if (pread(gpio_, levels.data(), levels.size(), 0) != sim_folder::gpio_pins) {
        throw std::runtime_error("gpio file");
    }
    return levels;
}

void controller_peer::send(const std::string& bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot write to the link");
    }
}

std::vector<arduino_message> controller_peer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<arduino_message> controller_peer::requests() const {
    std::vector<arduino_message> out;
    for (const arduino_message& m : frames()) {
        if (!request_is_query(m.code)) {
            out.push_back(m);
        }
    }
    return out;
}

int controller_peer::broken_bytes() const {
    std::lock_guard lock(mutex_);
    // A frame begun but not yet completed counts too, so the number can fall again if its
    // remaining bytes arrive.
    return broken_ + assembler_.pending_size();
}

std::size_t controller_peer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

void controller_peer::settle() {
    std::unique_lock lock(mutex_);
    // One quiet poll is not enough: with 5 seen, the poll that makes it 6 may have timed out
    // before the last bytes came. The one that makes it 7 began after this call, so it would have
    // found them.
    const long seen = quiet_polls_;
    changed_.wait(lock, [&] { return quiet_polls_ >= seen + 2; });
}

bool controller_peer::wait_for(std::int16_t code, std::size_t count,
                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const arduino_message& m : frames_) {
            seen += code == 0 || m.code == code ? 1 : 0;
        }
        return seen >= count;
    });
}

bool controller_peer::wait_for_tail(const std::vector<arduino_message>& tail,
                                    std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        // The size check keeps the iterator from going before the beginning. An empty tail matches
        // at once.
        return frames_.size() >= tail.size() &&
               std::equal(tail.begin(), tail.end(), frames_.end() - static_cast<long>(tail.size()));
    });
}

std::optional<bool> controller_peer::exclusive() const {
    int on = 0;
    if (ioctl(slave_, TIOCGEXCL, &on) != 0) {
        return std::nullopt;
    }
    return on != 0;
}

bool controller_peer::lock_free() const {
    const int fd = open(link_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) {
        return false;  // in exclusive mode, and the test not root: nobody but the holder opens it
    }
    if (fd < 0) {
        throw std::runtime_error("cannot open the port");
    }
    // The lock belongs to the open file, so a fresh open competes with the program as another
    // process would. Closing it gives back a lock won here.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

void controller_peer::read_wire() {
    std::uint8_t bytes[256];
    ssize_t n = 0;
    while ((n = read(master_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            take(bytes[i]);
        }
    }
}

// As the controller reads: a start mark always begins a new frame.
void controller_peer::take(std::uint8_t byte) {
    // Declared outside the locked block, so that the wake-up and the reply's write happen with the
    // mutex free.
    std::optional<arduino_message> whole;
    {
        std::lock_guard lock(mutex_);
        switch (assembler_.feed(byte)) {
            case protocol::assembled::more:
                return;
            case protocol::assembled::broken:
                broken_ += assembler_.taken_size();
                return;
            case protocol::assembled::stray:
                ++broken_;
                return;
            case protocol::assembled::frame:
                break;
        }
        whole = protocol::decode(assembler_.taken());
        frames_.push_back(*whole);
        queries_ += request_is_query(whole->code) ? 1 : 0;
    }
    changed_.notify_all();
    answer(*whole);
}

void controller_peer::answer(const arduino_message& query) {
    std::optional<arduino_message> reply;
    if (query.code == request_runmode_query) {
        reply = replies_.runmode;
    } else if (query.code == request_batt_query) {
        reply = replies_.battery;
    }
    if (reply) {
        const arduino_frame frame = arduino_encode1(arduino_encode2(*reply));
        // A failed reply is passed over: an exception leaving the reader thread would end the
        // whole test program.
        [[maybe_unused]] const ssize_t n = write(master_, frame.data(), frame.size());
    }
}
