#include "tests/board/campaign.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

namespace {

// Only a run that hangs comes to it: the longest scenarios (a motion that runs on for 60 s of
// board time after the cable is pulled) take the emulator some 16 s of processor time, and over
// a minute of wall time on a busy machine.
constexpr std::chrono::seconds run_limit{600};

class chances {
  public:
    explicit chances(std::uint64_t seed) : engine_(seed) {}
    int between(int low, int high) { return std::uniform_int_distribution(low, high)(engine_); }
    bool one_in(int n) { return between(1, n) == 1; }
    template <typename T, std::size_t N>
    const T& one_of(const T (&choices)[N]) {
        return choices[static_cast<std::size_t>(between(0, N - 1))];
    }

  private:
    std::mt19937_64 engine_;
};

// A typed speed, now and then one at the edges of what a request carries: 0 (a motion that
// never ends) or a negative one.
int typed_speed(chances* c, int low, int high) {
    if (c->one_in(10)) {
        return c->one_in(3) ? 0 : -c->between(low, high);
    }
    return c->between(low, high);
}

// A typed distance or angle, now and then one beyond the 16 bits it travels as.
int typed_amount(chances* c, int high) {
    const int amount = c->between(1, high);
    const int wrapped = c->one_in(10) ? amount + 65536 : amount;
    return c->one_in(3) ? -wrapped : wrapped;
}

std::string tenths(int t) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d", t / 10, t % 10);
    return text;
}

std::string pair(int a, int b) {
    return std::to_string(a) + "\n" + std::to_string(b) + "\n";
}

// buttondrive under a script of held buttons: a pair of speeds, then combinations held for a
// few tenths of a second each (every one a new motion, a stop or the line tool), new speeds
// now and then with all three held, and at the end all three held and 0 and 0 typed.
scenario buttondrive_scenario(chances* c, scenario s) {
    static const char* const held[] = {"none",         "decide",       "left",       "right",
                                       "decide+left",  "decide+right", "left+right", "none",
                                       "decide+right", "decide"};
    s.program = BUTTONDRIVE;
    s.input = pair(typed_speed(c, 5, 50), typed_speed(c, 10, 90));
    std::string script;
    std::string last = "none";
    int t = c->between(2, 6);
    for (int steps = c->between(1, 6); steps > 0; --steps) {
        std::string next = c->one_in(8) ? "all" : c->one_of(held);
        if (next == last) {
            continue;
        }
        if (next == "all") {
            s.input += pair(typed_speed(c, 5, 50), typed_speed(c, 10, 90));
        }
        script += tenths(t) + ":" + next + " ";
        last = next;
        t += c->between(2, 12);
    }
    if (last == "all") {
        script += tenths(t) + ":none ";
        t += c->between(2, 6);
    }
    script += tenths(t) + ":all";
    s.input += "0\n0\n";
    s.flags = {"--buttons", script};
    if (c->one_in(6)) {
        s.flags.insert(s.flags.end(), {"--unplug-at", tenths(c->between(1, t))});
    }
    return s;
}

// One request typed into benchcheck's hand test: a straight run or a turn that ends on its own,
// the line tool or the marker for three seconds, or a sub-choice that is none.
scenario hand_test_scenario(chances* c, scenario s) {
    s.program = BENCHCHECK;
    const int sub = c->between(0, 4);
    s.input = "3\n" + std::to_string(sub) + "\n";
    if (sub == 1) {
        s.input += pair(typed_speed(c, 5, 50), typed_amount(c, 120));
    } else if (sub == 2) {
        s.input += pair(typed_speed(c, 10, 120), typed_amount(c, 360));
    }
    return s;
}

// Test course v2 (one drawn run) or v4 (two, a turn and a run back between them) at a random
// speed: runs that query the controller until each motion ends, so that the faults on the
// replies have something to act on.
scenario test_course_scenario(chances* c, scenario s) {
    s.program = BENCHCHECK;
    s.input = (c->one_in(2) ? "4\n" : "6\n") + std::to_string(c->between(15, 50)) + "\n";
    switch (c->between(0, 3)) {
        case 0:
            s.flags = {"--noise", "0." + std::to_string(c->between(1, 5))};
            break;
        case 1:
            s.flags = {"--drop-replies", "0." + std::to_string(c->between(1, 3))};
            break;
        case 2:
            s.flags = {"--late-replies", std::to_string(c->one_of({10, 40, 60, 120}))};
            break;
        default:
            break;
    }
    if (!s.flags.empty()) {
        s.flags.insert(s.flags.end(), {"--seed", std::to_string(c->between(1, 1000))});
    }
    return s;
}

std::string quoted(const std::string& word) {
    if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "-_./:+,=") == std::string::npos) {
        return word;
    }
    std::string out = "'";
    for (char ch : word) {
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return out + "'";
}

// The meaning of a reply without the note of how late it came: the program's reply wait
// decides what a late one does, and that shows in what it sends next.
std::string without_lateness(const std::string& meaning) {
    if (meaning.rfind("late, ", 0) == 0) {
        const std::size_t colon = meaning.find(": ");
        if (colon != std::string::npos) {
            return meaning.substr(colon + 2);
        }
    }
    return meaning;
}

std::vector<std::string> replies_of(const std::vector<trace_entry>& trace) {
    std::vector<std::string> out;
    for (const trace_entry& e : trace) {
        if (e.who == "ctl>prog") {
            out.push_back(without_lateness(e.meaning));
        }
    }
    return out;
}

// Where two lists first part, as "model ..., firmware ...".
std::string first_difference(const std::vector<std::string>& model,
                             const std::vector<std::string>& firmware) {
    std::size_t i = 0;
    while (i < model.size() && i < firmware.size() && model[i] == firmware[i]) {
        ++i;
    }
    const auto at = [i](const std::vector<std::string>& list) {
        return i < list.size() ? "\"" + list[i] + "\"" : std::string("nothing");
    };
    return "from the " + std::to_string(i + 1) + ". on: model " + at(model) + ", firmware " +
           at(firmware) + " (model " + std::to_string(model.size()) + " in all, firmware " +
           std::to_string(firmware.size()) + ")";
}

}  // namespace

scenario make_scenario(std::uint64_t seed) {
    chances c(seed);
    scenario s{.seed = seed, .program = {}, .flags = {}, .input = {}};
    const int kind = c.between(1, 10);
    if (kind <= 4) {
        return buttondrive_scenario(&c, s);
    }
    if (kind <= 7) {
        return hand_test_scenario(&c, s);
    }
    return test_course_scenario(&c, s);
}

std::uint64_t next_scenario_seed(std::uint64_t seed) {
    // splitmix64's step: neighbouring seeds give unrelated scenarios.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

std::string replay_command(const scenario& s, bool firmware) {
    std::string typed;
    for (char ch : s.input) {
        typed += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    std::string command = "printf '" + typed + "' | " ROBOTSIM;
    command += " --virtual-time";
    for (const std::string& flag : s.flags) {
        command += " " + quoted(flag);
    }
    if (firmware) {
        command += " --firmware " FIRMWARE_ELF;
    }
    const char* const name = firmware ? "firmware" : "model";
    return command + " --trace " + name + ".trace --svg " + name + ".svg -- " + s.program;
}

compared_runs run_scenario(const scenario& s) {
    process_options options;
    options.input = {{std::chrono::milliseconds(0), s.input}};
    options.limit = run_limit;
    return run_both(s.flags, s.program, options);
}

std::vector<std::string> disagreements(const compared_runs& runs) {
    std::vector<std::string> out;
    const sim_run& model = runs.model;
    const sim_run& firmware = runs.firmware;
    const std::string model_status = describe_status(
        model.process.timed_out ? std::nullopt : std::optional(model.process.wait_status));
    const std::string firmware_status = describe_status(
        firmware.process.timed_out ? std::nullopt : std::optional(firmware.process.wait_status));
    if (model.process.timed_out || firmware.process.timed_out) {
        out.push_back("robotsim still ran after " + std::to_string(run_limit.count()) +
                      " s: model " + model_status + ", firmware " + firmware_status);
    } else if (model_status != firmware_status) {
        out.push_back("robotsim's end: model " + model_status + ", firmware " + firmware_status +
                      "; firmware's errors: " + firmware.process.err);
    }
    if (requests_of(model.trace) != requests_of(firmware.trace)) {
        out.push_back("requests " +
                      first_difference(requests_of(model.trace), requests_of(firmware.trace)));
    }
    if (replies_of(model.trace) != replies_of(firmware.trace)) {
        out.push_back("replies " +
                      first_difference(replies_of(model.trace), replies_of(firmware.trace)));
    }
    if (model.out != firmware.out) {
        out.push_back("console lines " + first_difference(model.out, firmware.out));
    }
    const svg_xml model_svg(model.svg);
    const svg_xml firmware_svg(firmware.svg);
    if (!model_svg.ok() || !firmware_svg.ok()) {
        out.push_back("a picture that cannot be read");
        return out;
    }
    const std::size_t model_marks = model_svg.count("//s:circle[@class='mark']");
    const std::size_t firmware_marks = firmware_svg.count("//s:circle[@class='mark']");
    if (model_marks != firmware_marks) {
        out.push_back("marks: model " + std::to_string(model_marks) + ", firmware " +
                      std::to_string(firmware_marks));
    }
    const pose_reading model_end = end_pose(model.svg);
    const pose_reading firmware_end = end_pose(firmware.svg);
    const double apart = std::hypot(firmware_end.x - model_end.x, firmware_end.y - model_end.y);
    const double turned_apart = heading_apart(firmware_end.heading, model_end.heading);
    // A pose that cannot be read compares as NaN, which is never within the bounds.
    if (!(apart <= 0.5) || !(turned_apart <= 0.5)) {
        out.push_back("end pose: model \"" + model_svg.legend("end: ") + "\", firmware \"" +
                      firmware_svg.legend("end: ") + "\"");
    }
    return out;
}
