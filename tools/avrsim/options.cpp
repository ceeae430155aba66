// Copyright the robot project's authors. GPL-3.0-or-later: see LICENSE in this folder.
#include "options.h"

#include <charconv>
#include <cstring>

namespace {

// Turns avrsim's arguments into one settings object, or into a message saying why they can't be
// used. The option loop hands pin, ADC and input values to small parsers, which report bad text as
// an empty optional and leave the wording of the error to the loop. The parsers for ADC and input
// settings take the separator as a parameter, so one parser serves both written forms. Nothing
// here prints or keeps state between calls: the caller gets help, an error or complete options,
// and decides what to do with them.
constexpr int adc_channels = 8;  // ADC0..ADC7 of the 328P

// Succeeds only if the number uses up the whole text: "12" passes, while "12x", " 12", "+12" and
// empty text fail. A value too large for T fails too, and so does a minus sign when T is unsigned.
// *value may have changed even on failure ("12x" stores 12), so use it only after true.
template <typename T>
bool whole_number(std::string_view text, T* value, int base = 10) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *value, base);
    return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

const char* const avrsim_usage =
    "Usage: avrsim [OPTIONS] FIRMWARE.elf\n"
    "Runs an ATmega328P firmware at 16 MHz in real time, its UART behind a pseudo-terminal.\n"
    "\n"
    "  --link PATH     make PATH a symlink to the board's pseudo-terminal (removed at the end)\n"
    "  --virtual-time  run only as far as told (\"run CYCLE\", \"answer CYCLE\"), with no\n"
    "                  pseudo-terminal: the serial line's bytes come as \"rx HH ..\" orders\n"
    "                  and go out as \"CYCLE TXD BYTE\" events, each at its cycle\n"
    "  --watch PIN     report every level change of PIN (PD4, or D4, A0), or every pulse\n"
    "                  width that Timer1 is set to on OC1A or OC1B; repeatable\n"
    "  --adc CH=MV     ADC input CH (0-7) reads MV millivolts from the start; repeatable\n"
    "  --vcc MV        supply and reference voltage in millivolts (default 5000)\n"
    "  --input PIN=L   input PIN held at level L (0 or 1) from outside from the start, as by a\n"
    "                  switch to GND (0) or a pull-up (1); repeatable\n"
    "  --boot-loader   start the firmware as optiboot (4.6 on) does after a reset: MCUSR read\n"
    "                  and cleared, its reset flags passed on in r2, the watchdog off\n"
    "  --stock-uno-boot-loader\n"
    "                  start it as a stock Uno's optiboot 4.4 does: MCUSR read and cleared,\n"
    "                  nothing passed on, the watchdog off; either boot loader stays a\n"
    "                  second after a reset by the reset pin, until its own watchdog resets\n"
    "                  the chip (bytes sent meanwhile are lost)\n"
    "  --power-on-ram HEX\n"
    "                  the static RAM holds these bytes (e.g. FF, or 5AC3) over and over at\n"
    "                  power-on (default 00)\n"
    "  --stats         at the end, tell the board time against the wall clock, the bytes\n"
    "                  both ways and those lost to receive overruns on standard error\n"
    "  --help          this text\n"
    "\n"
    "Standard output: \"ready PTY\" (\"ready\" in virtual time) once the board runs, then one\n"
    "line per pin change, \"CYCLE PIN LEVEL\" at the board's cycle since power-up (\"CYCLE\n"
    "OC1A WIDTH_US\" for the compare outputs, \"CYCLE RESET MCUSR\" at a reset of the chip,\n"
    "with the reset flags the chip set). Standard input takes \"adc CH MV\", \"input PIN L\",\n"
    "\"reset\" (the reset pin pulled low a moment) and \"quit\" lines, in virtual time also\n"
    "\"run CYCLE\" and \"answer CYCLE\" (both answered by \"ran CYCLE\"), \"rx HH ..\" and\n"
    "\"rxfe HH ..\" (each byte with its stop bit low, a framing error), \"hold CYCLES\" (the\n"
    "core runs nothing and takes no interrupt for that long while the timers, the UART and\n"
    "the watchdog run on), \"stall CYCLES\" (as \"hold\", but the interrupts are taken and\n"
    "run as usual: only the main program stands still); its end, SIGINT or SIGTERM end the\n"
    "run too.\n";

std::optional<avr_pin> parse_pin(const std::string& text) {
    if (text == "OC1A" || text == "OC1B") {
        return avr_pin{'T', text == "OC1A" ? 0 : 1};
    }
    int number = -1;
    // The length check comes first, so the indexing stays in bounds and exactly one digit is left
    // for the bit. "PD4" gives port D, bit 4; "PD9" fails on the bit and then fails below as well,
    // as "D9" is no number.
    if (text.size() == 3 && text[0] == 'P' && text[1] >= 'B' && text[1] <= 'D' &&
        whole_number(std::string_view(text).substr(2), &number) && number <= 7) {
        return avr_pin{text[1], number};
    }
    if (text.size() < 2 || !whole_number(std::string_view(text).substr(1), &number)) {
        return std::nullopt;
    }
    // Arduino numbering runs on from port D into port B: D7 is PD7, D8 is PB0 and D13 is PB5. The
    // number is signed, so "D-1" parses and has to be refused by the range.
    if (text[0] == 'D' && number >= 0 && number <= 13) {
        return number <= 7 ? avr_pin{'D', number} : avr_pin{'B', number - 8};
    }
    if (text[0] == 'A' && number >= 0 && number <= 5) {
        return avr_pin{'C', number};
    }
    return std::nullopt;
}

std::optional<adc_setting> parse_adc(const std::string& text, char separator) {
    const std::size_t at = text.find(separator);
    adc_setting setting{};
    // The order matters: without a separator, at + 1 would wrap round to 0 and read the whole text
    // as the voltage. With '=', "3=2500" gives channel 3 at 2500 mV, and "3=" fails on the empty
    // number.
    if (at == std::string::npos ||
        !whole_number(std::string_view(text).substr(0, at), &setting.channel) ||
        !whole_number(std::string_view(text).substr(at + 1), &setting.millivolts) ||
        setting.channel < 0 || setting.channel >= adc_channels) {
        return std::nullopt;
    }
    return setting;
}

std::optional<input_setting> parse_input(const std::string& text, char separator) {
    const std::size_t at = text.find(separator);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto pin = parse_pin(text.substr(0, at));
    const std::string level = text.substr(at + 1);
    // parse_pin also accepts OC1A and OC1B, which are timer outputs and can't be held from
    // outside, hence the test for 'T'. The level is compared as text, so "01" or "1 " is refused.
    if (!pin || pin->port == 'T' || (level != "0" && level != "1")) {
        return std::nullopt;
    }
    return input_setting{*pin, level == "1" ? 1 : 0};
}

// parsed.options is filled only on the last line, so a caller can take its absence, when help is
// not set, to mean that error holds the reason. The first bad argument or --help ends the parsing,
// whichever comes first.
parsed_avrsim_options parse_avrsim_options(int argc, const char* const* argv) {
    parsed_avrsim_options parsed;
    avrsim_options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            parsed.help = true;
            return parsed;
        }
        const bool takes_value = arg == "--link" || arg == "--watch" || arg == "--adc" ||
                                 arg == "--vcc" || arg == "--input" || arg == "--power-on-ram";
        // Checked once here so that each argv[++i] below has an element to read. The value is
        // taken as it stands, even if it looks like an option: "--link --stats" makes a link named
        // "--stats".
        if (takes_value && i + 1 >= argc) {
            parsed.error = arg + " needs a value";
            return parsed;
        }
        if (arg == "--link") {
            options.link = argv[++i];
        } else if (arg == "--watch") {
            const auto pin = parse_pin(argv[++i]);
            if (!pin) {
                parsed.error = std::string("--watch: not a pin: ") + argv[i];
                return parsed;
            }
            options.watched.push_back(*pin);
        } else if (arg == "--adc") {
            const auto setting = parse_adc(argv[++i], '=');
            if (!setting) {
                parsed.error = std::string("--adc: not CH=MV with CH 0-7: ") + argv[i];
                return parsed;
            }
            options.adc.push_back(*setting);
        } else if (arg == "--input") {
            const auto setting = parse_input(argv[++i], '=');
            if (!setting) {
                parsed.error = std::string("--input: not PIN=0 or PIN=1: ") + argv[i];
                return parsed;
            }
            options.inputs.push_back(*setting);
        } else if (arg == "--boot-loader") {
            options.start = boot_loader::optiboot;
        } else if (arg == "--stock-uno-boot-loader") {
            options.start = boot_loader::stock_uno;
        } else if (arg == "--power-on-ram") {
            const std::string text = argv[++i];
            // Drops the default single 0 byte, or the bytes of an earlier --power-on-ram, so the
            // last one given counts.
            options.power_on_ram.clear();
            // Two digits make a byte, so "5AC3" becomes 5A, C3, and an odd length such as "5AC" is
            // refused before the loop. A bad pair still pushes a byte, but the options are then
            // discarded with the error.
            bool bytes = !text.empty() && text.size() % 2 == 0;
            for (std::size_t at = 0; bytes && at < text.size(); at += 2) {
                std::uint8_t byte = 0;
                bytes = whole_number(std::string_view(text).substr(at, 2), &byte, 16);
                options.power_on_ram.push_back(byte);
            }
            if (!bytes) {
                parsed.error = std::string("--power-on-ram: not bytes in hexadecimal: ") + argv[i];
                return parsed;
            }
        } else if (arg == "--vcc") {
            if (!whole_number(std::string_view(argv[++i]), &options.vcc_mv) ||
                options.vcc_mv == 0) {
                parsed.error = std::string("--vcc: not a voltage in millivolts: ") + argv[i];
                return parsed;
            }
        } else if (arg == "--virtual-time") {
            options.virtual_time = true;
        } else if (arg == "--stats") {
            // A second firmware name ends up here too, as does any unknown option. A firmware file
            // whose name starts with "-" needs a path in front, as in "./-x.elf".
            options.stats = true;
        } else if (arg.starts_with("-") || !options.firmware.empty()) {
            parsed.error = "unknown argument " + arg;
            return parsed;
        } else {
            options.firmware = arg;
        }
    }
    if (options.firmware.empty()) {
        parsed.error = "no firmware given";
        return parsed;
    }
    // Tested after the loop so that the two options conflict in whichever order they were given.
    if (options.virtual_time && !options.link.empty()) {
        parsed.error = "--link: in virtual time the board has no pseudo-terminal";
        return parsed;
    }
    parsed.options = options;
    return parsed;
}
