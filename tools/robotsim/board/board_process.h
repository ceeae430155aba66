// tools/avrsim as a child process: the firmware on the emulated board, its serial line on a
// pseudo-terminal that robotsim opens as the program's controller, its pin changes read from
// avrsim's standard output and its ADC inputs set through avrsim's standard input.
//
// In virtual time the board runs only as far as it is told, and its serial line travels with the
// orders and the events: bytes sent to it start at the cycle last run to, and each byte it sends
// comes as an event "TXD" at the cycle its stop bit ended, its value as the level.
//
// robotsim never links avrsim (a GPL program): it only starts it and talks to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One level change of a board pin, at a cycle of the board's clock since power-up; or for a
// compare output of the timer ("OC1A") the pulse width it was set to, in us; or a reset of the
// chip ("RESET"), its reset flags as the level.
struct pin_event {
    std::uint64_t cycle;
    std::string pin;  // "PD4"
    int level;
};

// none: the firmware at once, MCUSR as the reset left it; optiboot (4.6 and later): MCUSR
// cleared, its flags passed on in r2; stock_uno (the optiboot 4.4 a stock Uno ships): MCUSR
// cleared, nothing passed on. Both boot loaders turn the watchdog off first.
enum class board_boot_loader { none, optiboot, stock_uno };

struct board_start {
    std::string avrsim;  // the program
    std::string firmware;
    std::string link;  // where avrsim links the board's pseudo-terminal
    std::vector<std::string> watched;
    std::vector<std::pair<int, unsigned>> adc_mv;  // channel, millivolts from the start
    bool virtual_time = false;
    // Input pins held at a level from outside from the start ("PC2", 0 or 1).
    std::vector<std::pair<std::string, int>> inputs;
    // What starts the firmware after each reset (avrsim's --boot-loader, --stock-uno-boot-loader).
    board_boot_loader boot_loader = board_boot_loader::none;
    // What the static RAM holds at power-on, in hexadecimal, over and over (avrsim's
    // --power-on-ram); empty: avrsim's default.
    std::string power_on_ram{};
};

class board_process {
  public:
    board_process() = default;
    board_process(const board_process&) = delete;
    board_process& operator=(const board_process&) = delete;
    ~board_process();

    // Starts avrsim and waits until its board runs; false with a reason otherwise.
    bool start(const board_start& how, std::string* error);

    // Real time: the board's serial line, raw and non-blocking.
    int wire() const { return wire_; }
    int events() const { return events_; }  // readable when pin events are waiting
    bool running() const { return pid_ > 0; }

    // Real time: the pin events that have come in, in order; an empty list once avrsim has ended.
    std::vector<pin_event> read_events();

    // Virtual time: runs the board to `cycle` and gives what it did until then, in order; an
    // empty list once avrsim has ended.
    std::vector<pin_event> run_to(std::uint64_t cycle);
    // Virtual time: tells the board to run to `cycle`, or only until the end of the first reply
    // on the way, and returns at once; read_events() brings what it did, and waiting() is true
    // until it has stopped.
    void start_run(std::uint64_t cycle, bool until_reply);
    bool waiting() const { return waiting_; }
    // Waits for the run under way to end: what it did that read_events() has not brought.
    std::vector<pin_event> finish_run();
    // The cycle the board stopped at last, at or a few cycles past the one asked for.
    std::uint64_t cycle() const { return cycle_; }
    // Virtual time: the bytes go onto the board's serial line from the cycle last run to.
    void send(std::span<const std::uint8_t> bytes);
    // Virtual time: as send, each byte with its stop bit low, as noise on the cable makes it:
    // the board's UART flags a framing error on each.
    void send_with_framing_errors(std::span<const std::uint8_t> bytes);
    // Virtual time: the board's core stops for the next `cycles` cycles it runs, while its timers,
    // UART and watchdog run on (avrsim's "hold").
    void hold(std::uint64_t cycles);
    // Virtual time: as hold, but the interrupts are taken and run as usual: only the firmware's
    // main program stands still (avrsim's "stall").
    void stall(std::uint64_t cycles);
    // The reset pin pulled low for a moment (avrsim's "reset"), in virtual time at the cycle
    // last run to.
    void press_reset();
    void set_adc(int channel, unsigned millivolts);
    // An input pin held at `level` from outside from now on (in virtual time from the cycle last
    // run to), as a switch to GND (0) or a pull-up (1) holds it.
    void set_input(const std::string& pin, int level);
    // Ends avrsim; read the last events before.
    void stop();

  private:
    bool wait_ready(std::string* error);
    void order(const std::string& line);
    void send_as(const char* order_name, std::span<const std::uint8_t> bytes);
    void take_lines(std::string_view bytes, std::vector<pin_event>* events);

    pid_t pid_ = -1;
    int orders_ = -1;
    int events_ = -1;
    int wire_ = -1;
    std::uint64_t cycle_ = 0;
    bool waiting_ = false;
    std::string partial_;
};

// avrsim next to robotsim's own program, else the one on the PATH.
std::string find_avrsim();
