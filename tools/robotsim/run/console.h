// The program's console as robotsim relays it: what the program writes goes on to robotsim's
// standard output as it comes, and is cut into lines for whoever listens (the outputs, the check
// for "End"); what a panel types goes to the program's standard input, when it reads from
// robotsim rather than from robotsim's own standard input.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "run/child.h"
#include "run/loop.h"

class program_console final : public loop_part {
  public:
    using line_hook = std::function<void(double t, std::string_view line)>;

    program_console(child_process& child, const sim_clock& clock) : child_(child), clock_(clock) {}
    ~program_console() override { close(); }

    // The longest console line, typed or printed: a longer printed line is cut there (the rest
    // is passed on to robotsim's standard output alone), a longer typed one refused.
    static constexpr std::size_t longest_line = 4096;

    // Called with every whole line the program writes, without its line end.
    void on_line(line_hook hook) { hooks_.push_back(std::move(hook)); }

    // Bytes for the program's standard input; nothing happens once it is closed, or when the
    // program reads robotsim's own standard input.
    void type(std::string_view text);
    // The program reads the end of its input.
    void close_input();
    bool input_open() const { return child_.input >= 0; }
    // What the program wrote before it ended, still waiting in the pipe.
    void read_rest();
    void close();

    void watch(std::vector<int>* fds) const override;
    void on_ready(int fd) override;

  private:
    bool read_some();  // false when nothing more is waiting
    void take_line(double t);

    child_process& child_;
    const sim_clock& clock_;
    std::vector<line_hook> hooks_;
    std::string line_;
};

// Writes all of it, or as much as the reader takes; false when the reader has gone away, which
// is not an error of the run.
bool write_all(int fd, const char* data, std::size_t size);
