// The board's serial line behind a pseudo-terminal of its own, for a run in real time: what the
// peer writes goes onto the line as it comes, and what the board sends comes out as it ends.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>

class pseudo_terminal {
  public:
    pseudo_terminal() = default;
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;
    ~pseudo_terminal();

    // Makes the pseudo-terminal (raw, as a serial line is) and links `link` to it when given.
    bool open(const std::string& link, std::string* error);

    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }
    // What the peer has written, up to `room` bytes; the rest waits in the pseudo-terminal.
    std::span<const std::uint8_t> take(std::size_t room);
    void send(std::uint8_t byte);

  private:
    int master_ = -1;
    // Kept open: without a slave open the master reads EIO whenever the peer has closed its end.
    int slave_ = -1;
    std::string slave_path_;
    std::string link_;
    std::uint8_t taken_[256];
};
