// tools/avrsim as a child process: the firmware on the emulated board, its serial line on a
// pseudo-terminal that robotsim opens as the program's controller, its pin changes read from
// avrsim's standard output and its ADC inputs set through avrsim's standard input.
//
// robotsim never links avrsim (a GPL program): it only starts it and talks to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One level change of a board pin, at a time of the board's clock; or for a compare output
// of the timer ("OC1A") the pulse width it was set to, in us.
struct pin_event {
    std::uint64_t micros;
    std::string pin;  // "PD4"
    int level;
};

struct board_start {
    std::string avrsim;  // the program
    std::string firmware;
    std::string link;  // where avrsim links the board's pseudo-terminal
    std::vector<std::string> watched;
    std::vector<std::pair<int, unsigned>> adc_mv;  // channel, millivolts from the start
};

class board_process {
  public:
    board_process() = default;
    board_process(const board_process&) = delete;
    board_process& operator=(const board_process&) = delete;
    ~board_process();

    // Starts avrsim and waits until its board runs; false with a reason otherwise.
    bool start(const board_start& how, std::string* error);

    int wire() const { return wire_; }      // the board's serial line, raw and non-blocking
    int events() const { return events_; }  // readable when pin events are waiting
    bool running() const { return pid_ > 0; }

    // The pin events that have come in, in order; an empty list once avrsim has ended.
    std::vector<pin_event> read_events();
    void set_adc(int channel, unsigned millivolts);
    // Ends avrsim; read the last events before.
    void stop();

  private:
    bool wait_ready(std::string* error);

    pid_t pid_ = -1;
    int orders_ = -1;
    int events_ = -1;
    int wire_ = -1;
    std::string partial_;
};

// avrsim next to robotsim's own program, else the one on the PATH.
std::string find_avrsim();
