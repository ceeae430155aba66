/*
 * Turns the command line into a robotsim_options, or into a request for help or an error text.
 * parse_options walks the arguments from the left, looks each option up in the specs table and
 * lets that entry's reader check the value and store it. The first argument that is not an option
 * ends the walk and begins the program's command. Rules between options are checked after the
 * walk, so the order in which they were given does not matter. Readers may leave a refused value
 * behind in the options, which is harmless because parse_options then returns none.
 */
#include "run/options.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

// The defaults and ranges named here are plain text, not derived from the code: a change to specs
// or to a default needs one here as well.
const char* const usage_text =
    "Usage: robotsim [OPTIONS] [--] PROGRAM [ARG...]\n"
    "       robotsim --view [--port N] [OPTIONS] [--] PROGRAM [ARG...]\n"
    "Runs PROGRAM (one of build/sim/autocourse, benchcheck, buttondrive; installed, in\n"
    "/usr/libexec/robot/) against a simulated motor controller and push-button panel, and draws\n"
    "the robot's path.\n"
    "\n"
    "The program gets ROBOT_SIM_DIR, a fresh folder holding ttyACM0 (a pseudo-terminal where the\n"
    "simulated controller answers) and gpio (the buttons). Its standard input and output pass\n"
    "through; robotsim ends when it ends and exits with its status (killed by a signal: by the\n"
    "same signal). robotsim's own messages go to standard error; its own failures end it with\n"
    "2 (command line), 125 (no pseudo-terminal or folder, or --view's port is taken), 126 or\n"
    "127 (the program cannot be started, or is not there).\n"
    "\n"
    "Signals: the program runs in a process group of its own, so that it gets each signal once:\n"
    "robotsim passes on every SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM it\n"
    "gets, a second one as well as the first, whether from the terminal (Ctrl-C, Ctrl-\\,\n"
    "hang-up), sent to robotsim, or sent to robotsim's whole process group. The programs take a\n"
    "second signal as they do without robotsim: one that comes while they bring the robot to\n"
    "rest still waits for the rest frames (only on a link that hangs do they end without them,\n"
    "1 s after it). Ctrl-Z stops both, fg goes on with both. A terminal on standard input is\n"
    "read by robotsim and passed on line by line. Should robotsim itself be killed, the program\n"
    "gets SIGHUP. A signal ignored when robotsim starts (nohup) stays ignored, for the program\n"
    "too.\n"
    "\n"
    "Options:\n"
    "  --speed-up N        motions last 1/N of their time (default 1); the program's own\n"
    "                      sleeps stay real (but see --virtual-time)\n"
    "  --virtual-time      the run keeps robotsim's time, not the wall clock's: time stands\n"
    "                      still while the program runs and moves straight on to the next\n"
    "                      moment something happens (a sleep's end, a reply at its line\n"
    "                      time, a motion's end, a button step, the drain), so a run takes\n"
    "                      what the computing takes and repeats exactly; times in the trace\n"
    "                      and the picture are the run's; the emulated board of --firmware\n"
    "                      runs in step. Not with --keys or --view (they wait for a\n"
    "                      person). Input on standard input is taken as the program reads\n"
    "                      it, at whatever the run's time is then\n"
    "  --svg FILE          the picture of the run, written on exit\n"
    "                      (default robotsim-PROGRAM.svg in the working folder)\n"
    "  --trace FILE        every frame both ways, one line each, with its meaning\n"
    "  --battery A,B       the two battery readings in hundredths (default 840,840)\n"
    "  --drain WHEN        when both readings drop to 0: 'end' once the program has printed\n"
    "                      \"End\" (default), SECONDS after the start, or 'never'\n"
    "  --report-speed N    the speed in every run-mode reply (default: the speed of the motion\n"
    "                      under way, at rest that of the last motion)\n"
    "  --buttons STEPS     press buttons at given times, e.g. \"1.0:decide 2.5:none\n"
    "                      3.0:decide+right\": seconds after the start, then the buttons held\n"
    "                      (decide, left, right joined by '+', or all, none)\n"
    "  --keys              hold buttons from the keyboard (standard input must be a terminal):\n"
    "                      a/s/d press or release left/decide/right; w decide, x decide+right,\n"
    "                      e decide+left, q all three, space releases all; digits, '-' and\n"
    "                      Enter answer the program's prompts; Ctrl-D ends its input\n"
    "  --view              serve a live page on 127.0.0.1 and print its address: the course\n"
    "                      as drawn, the program's console with a line to answer its prompts,\n"
    "                      the three buttons held for as long as they are held on the page\n"
    "                      (mouse, touch, keys A S D), the battery, the latest frames and at\n"
    "                      the end the exit status; robotsim then stays until it is ended\n"
    "                      (Ctrl-C). The program's input comes from the page, and from a\n"
    "                      terminal on robotsim's standard input.\n"
    "  --port N            the page's port (default 8080; 0: a free one)\n"
    "  --noise P           with chance P, junk bytes without the start mark ahead of a reply\n"
    "  --drop-replies P    with chance P, a reply is never sent\n"
    "  --late-replies MS   every reply comes MS milliseconds after its query\n"
    "  --unplug-at S       at S seconds the pseudo-terminal goes away, as a pulled USB cable\n"
    "  --seed N            seed of the fault chances (default 1)\n"
    "  --firmware FILE.elf the controller's own firmware on an emulated ATmega328P (avrsim)\n"
    "                      instead of the model, in real time: the path from its step pulses,\n"
    "                      marks and ink from its servo outputs, the battery on its ADC inputs\n"
    "  -h, --help          this text\n"
    "\n"
    "The controller runs one motion at a time, for |distance| / |speed| seconds (a speed of 0\n"
    "never ends); a new motion or a stop replaces it at once. The robot starts at (0, 0)\n"
    "heading 0 (along +x); y is up, a positive turn angle is counter-clockwise seen from\n"
    "above, a negative distance runs backwards.\n";

namespace {

// The whole text has to be the number: "12x" stops at the x and is refused, though 12 is already
// in *value by then. Empty text, a leading space or '+', and a number too large for T are refused
// too.
template <typename T>
bool read_number(std::string_view text, T* value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *value);
    return error == std::errc{} && stop == end;
}

// Both bounds are allowed. The isfinite test is needed because from_chars also reads "inf" and
// "nan".
bool read_real(std::string_view text, double low, double high, double* value) {
    return read_number(text, value) && std::isfinite(*value) && *value >= low && *value <= high;
}

// Read as an int first, then held to 16 signed bits: -32768 to 32767 pass, 40000 is refused.
bool read_word(std::string_view text, int* value) {
    return read_number(text, value) && *value >= std::numeric_limits<std::int16_t>::min() &&
           *value <= std::numeric_limits<std::int16_t>::max();
}

// Split at the first comma: "840,835" gives 840 and 835. In "840,835,1" the second part is
// "835,1", which read_word refuses, as it does an empty half.
bool read_battery(std::string_view text, battery_rule* battery) {
    const std::size_t comma = text.find(',');
    return comma != std::string_view::npos && read_word(text.substr(0, comma), &battery->first) &&
           read_word(text.substr(comma + 1), &battery->second);
}

// The two words are tried before the number. "12.5" sets `at` to 12.5 and the rule to at_time; a
// negative number or any other word returns false and leaves `when` as it was.
bool read_drain(std::string_view text, battery_rule* battery) {
    if (text == "end") {
        battery->when = battery_rule::drain::at_course_end;
    } else if (text == "never") {
        battery->when = battery_rule::drain::never;
    } else if (read_real(text, 0, 1e9, &battery->at)) {
        battery->when = battery_rule::drain::at_time;
    } else {
        return false;
    }
    return true;
}

using reader = std::function<bool(std::string_view, robotsim_options*)>;

// One option as typed, with its dashes. The reader stores the value and returns false when it is
// no good.
struct option_spec {
    const char* name;
    reader read;  // empty for a flag
};

// An option given twice runs its reader twice, so the later value replaces the earlier one.
const option_spec specs[] = {
    {"--speed-up",
     [](std::string_view v, robotsim_options* o) {
         return read_real(v, 1e-6, 1e6, &o->controller.speed_up);
     }},
    {"--svg",
     [](std::string_view v, robotsim_options* o) {
         o->svg_file = v;
         // Empty is refused because an empty svg_file stands for "not given" in add_outputs, which
         // then makes up a name. The trace and firmware files follow the same rule.
         return !v.empty();
     }},
    {"--trace",
     [](std::string_view v, robotsim_options* o) {
         o->trace_file = v;
         return !v.empty();
     }},
    {"--battery", [](std::string_view v,
                     robotsim_options* o) { return read_battery(v, &o->controller.battery); }},
    {"--drain",
     [](std::string_view v, robotsim_options* o) { return read_drain(v, &o->controller.battery); }},
    {"--report-speed",
     [](std::string_view v, robotsim_options* o) {
         int speed = 0;
         // The optional must hold a value before read_word can write into it through the pointer
         // below. Being set at all is what marks the option as given, even with a speed of 0.
         o->controller.report_speed = speed;
         return read_word(v, &*o->controller.report_speed);
     }},
    {"--buttons",
     [](std::string_view v, robotsim_options* o) {
         const auto steps = parse_buttons(v);
         // Steps that cannot be parsed leave an empty list, and the line below reports the
         // failure.
         o->buttons = steps.value_or(std::vector<button_step>{});
         return steps.has_value();
     }},
    {"--keys", {}},
    {"--view", {}},
    {"--virtual-time", {}},
    {"--port",
     [](std::string_view v, robotsim_options* o) {
         // Port 0 is within the range, as it asks for a free port.
         return read_number(v, &o->port) && o->port >= 0 && o->port <= 65535;
     }},
    {"--noise",
     [](std::string_view v, robotsim_options* o) { return read_real(v, 0, 1, &o->faults.noise); }},
    {"--drop-replies",
     [](std::string_view v, robotsim_options* o) { return read_real(v, 0, 1, &o->faults.drop); }},
    {"--late-replies",
     [](std::string_view v, robotsim_options* o) {
         return read_number(v, &o->faults.late_ms) && o->faults.late_ms >= 0;
     }},
    {"--unplug-at",
     [](std::string_view v, robotsim_options* o) {
         double at = 0;
         // Given a value first, as with --report-speed, so that read_real has somewhere to write.
         o->unplug_at = at;
         return read_real(v, 0, 1e9, &*o->unplug_at);
     }},
    {"--seed",
     [](std::string_view v, robotsim_options* o) { return read_number(v, &o->faults.seed); }},
    {"--firmware",
     [](std::string_view v, robotsim_options* o) {
         o->firmware = v;
         return !v.empty();
     }},
};

// Only the exact name matches: "--speed" does not find "--speed-up". Null when there is no such
// option.
const option_spec* find_spec(std::string_view name) {
    for (const option_spec& spec : specs) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

// No options, no help wanted, only the message.
parsed_options failure(std::string text) {
    return {std::nullopt, false, std::move(text)};
}

}  // namespace

// Stops at the first error or help request. `i` ends up at the program's name, or at argc when
// there is none.
parsed_options parse_options(int argc, const char* const* argv) {
    robotsim_options options;
    bool port_given = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Whatever follows "--" is the program, even if its name starts with a dash.
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            // Help wins over anything wrong further on, but not over an error already met to its
            // left.
            return {std::nullopt, true, {}};
        }
        // An empty argument or a lone "-" counts as the program as well.
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // the program
        }
        // Without '=' this is npos, and the substr below then takes the whole argument as the
        // name.
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const option_spec* spec = find_spec(name);
        if (spec == nullptr) {
            return failure("unknown option " + std::string(name));
        }
        // A flag's value is refused even when empty, as in "--view=". The choice below falls
        // through to virtual_time, so a new flag in specs needs a branch of its own there, or it
        // would switch virtual time on.
        if (!spec->read) {
            if (equals != std::string_view::npos) {
                return failure(std::string(name) + " takes no value");
            }
            (name == "--keys"   ? options.keys
             : name == "--view" ? options.view
                                : options.virtual_time) = true;
            continue;
        }
        std::string_view value;
        // Only the first '=' separates: "--svg=a=b.svg" names the file "a=b.svg".
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like. That lets "--report-speed -20"
            // work, but also makes "--trace --keys" write to a file called "--keys".
            value = argv[++i];
        } else {
            return failure(std::string(name) + " needs a value");
        }
        // Remembered apart from options.port, whose value cannot tell a port typed by the user
        // from an equal default.
        port_given = port_given || name == "--port";
        if (!spec->read(value, &options)) {
            return failure("bad value for " + std::string(name) + ": '" + std::string(value) + "'");
        }
    }
    // Also reached when "--" is the last argument.
    if (i >= argc) {
        return failure("no program given");
    }
    if (!options.view && port_given) {
        return failure("--port is the port of --view's page: give --view too");
    }
    // An empty step list counts as no --buttons, the same test add_panels uses.
    if (options.keys && !options.buttons.empty()) {
        return failure("--keys and --buttons both press the buttons: give one of them");
    }
    // The firmware keeps its own time and makes its own replies.
    if (!options.firmware.empty() &&
        (options.controller.speed_up != 1 || options.controller.report_speed)) {
        // "--speed-up 1" passes, since it changes nothing, while any --report-speed ends up here,
        // 0 included.
        return failure("--speed-up and --report-speed are the model's: not with --firmware");
    }
    if (options.virtual_time && (options.keys || options.view)) {
        return failure(
            "--keys and --view wait for a person, --virtual-time for nobody: not together");
    }
    // The program comes first, then its arguments untouched: in "robotsim --view prog --view" the
    // second --view belongs to prog. The command is never empty here, which add_outputs relies on.
    options.command.assign(argv + i, argv + argc);
    return {std::move(options), false, {}};
}
