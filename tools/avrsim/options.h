// avrsim's command line.
//
// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One pin of the ATmega328P: port letter and bit, e.g. PD4; or Timer1's compare output, port
// 'T', bit 0 for OC1A and 1 for OC1B.
struct avr_pin {
    char port;
    int bit;
};

struct adc_setting {
    int channel;
    std::uint32_t millivolts;
};

// An input pin held at a level from outside (a switch to GND, a pull-up): 0 or 1.
struct input_setting {
    avr_pin pin;
    int level;
};

// What starts the firmware after each reset. A boot loader stays after a reset by the reset pin
// (EXTRF), waiting for a programmer, until its own watchdog resets the chip a second later.
enum class boot_loader {
    none,  // flashed over ISP: the firmware at once, MCUSR as the reset left it
    // optiboot from its version 4.6 on: MCUSR read and cleared, its flags passed on in r2, the
    // watchdog turned off
    optiboot,
    // the optiboot 4.4 a stock Uno ships: MCUSR read and cleared, nothing passed on, the
    // watchdog turned off
    stock_uno,
};

struct avrsim_options {
    std::string firmware;
    std::string link;  // a symlink to the board's pseudo-terminal, made here
    // Runs only as far as told, its serial line's bytes in the orders and the events.
    bool virtual_time = false;
    std::vector<avr_pin> watched;
    std::vector<adc_setting> adc;
    std::vector<input_setting> inputs;
    boot_loader start = boot_loader::none;
    // What the static RAM holds at power-on, which the chip leaves undefined: these bytes over
    // and over from its first address (simavr's: 0).
    std::vector<std::uint8_t> power_on_ram{0};
    std::uint32_t vcc_mv = 5000;
    bool stats = false;  // board time against wall time at the end, on standard error
};

struct parsed_avrsim_options {
    std::optional<avrsim_options> options;
    bool help = false;
    std::string error;
};

parsed_avrsim_options parse_avrsim_options(int argc, const char* const* argv);

// "PD4", or the Arduino name "D4" / "A0"; "OC1A", "OC1B".
std::optional<avr_pin> parse_pin(const std::string& text);
// "CH=MV" on the command line, "CH MV" on standard input.
std::optional<adc_setting> parse_adc(const std::string& text, char separator);
// "PIN=LEVEL" on the command line, "PIN LEVEL" on standard input: a pin of ports B-D, 0 or 1.
std::optional<input_setting> parse_input(const std::string& text, char separator);

extern const char* const avrsim_usage;
