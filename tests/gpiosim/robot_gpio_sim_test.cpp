// The robot's GPIO backend against the kernel's GPIO simulator, through the real character device
// and the real libgpiod: runs as root inside the test machine, where gpio-sim is loaded and
// configfs mounted. Every case gets fresh chips and a process of its own, since the backend keeps
// its chip and lines for the life of the process, as on the robot. Prints one line per case and
// then "N passed, N failed"; the exit status is 0 only when every case passed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "lib/switch.h"
#include "platform/platform.h"
#include "protocol/gpio_pins.h"
#include "tests/gpiosim/line_view.h"
#include "tests/gpiosim/sim_chips.h"
#include "tests/unit/fixtures/stdout_capture.h"

namespace {

constexpr unsigned decide_pin = protocol::decide_pin;
constexpr unsigned left_pin = protocol::left_pin;
constexpr unsigned right_pin = protocol::right_pin;
constexpr unsigned output_pin = protocol::bench_output_pin;
constexpr unsigned button_pins[] = {decide_pin, left_pin, right_pin};

// wiringPi's values
constexpr int mode_input = 0;
constexpr int mode_output = 1;
constexpr int pud_down = 1;
constexpr int pud_up = 2;

// A value as a failure shows it: on one line, newlines written as \n.
template <class T>
std::string shown(const T& value) {
    std::ostringstream text;
    text << value;
    std::string line;
    for (char c : text.str()) {
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return '"' + line + '"';
}

class check {
  public:
    template <class T>
    void equal(const T& actual, const T& expected, const std::string& what) {
        if (actual != expected) {
            failures_.push_back(what + ": got " + shown(actual) + ", want " + shown(expected));
        }
    }
    void error(const std::string& what) { failures_.push_back(what); }
    const std::vector<std::string>& failures() const { return failures_; }

  private:
    std::vector<std::string> failures_;
};

struct open_result {
    int status;
    std::string printed;
};

open_result open_panel() {
    stdout_capture out;
    const int status = switch_open();
    return {status, out.text()};
}

// The three button levels as the programs get them: decide, left, right.
std::string button_levels() {
    int decide = -1;
    int left = -1;
    int right = -1;
    switch_get(&decide, &left, &right);
    return std::to_string(decide) + " " + std::to_string(left) + " " + std::to_string(right);
}

// The levels with only `held` pressed.
std::string levels_holding(unsigned held) {
    std::string levels;
    for (unsigned pin : button_pins) {
        levels += std::string(levels.empty() ? "" : " ") + (pin == held ? "0" : "1");
    }
    return levels;
}

void expect_opened(check& check) {
    const open_result opened = open_panel();
    check.equal(opened.status, 0, "switch_open()");
    check.equal(opened.printed, std::string("GPIO opened\n"), "printed");
}

// The buttons' lines pulled down before the open, as a fresh simulated line is: only the backend's
// pull-up bias can make the buttons read as released.
void pull_buttons_down(const sim_chips& sim) {
    for (unsigned pin : button_pins) {
        sim.set_pull(pin, sim_pull::down);
    }
}

void opens_header_chip(check& check, const sim_chips& sim, unsigned) {
    pull_buttons_down(sim);
    expect_opened(check);
    for (unsigned pin : button_pins) {
        const std::string line = " line " + std::to_string(pin);
        check.equal(line_view(sim.header_chip(), pin), std::string("robot input pull-up"),
                    "header" + line);
        check.equal(line_view(sim.decoy_chip(), pin), std::string("unused"), "decoy" + line);
    }
}

void fails_without_header_chip(check& check, const sim_chips& sim, unsigned) {
    const open_result opened = open_panel();
    check.equal(opened.status, -1, "switch_open()");
    check.equal(opened.printed, std::string("failed to open GPIO\n"), "printed");
    for (unsigned pin : button_pins) {
        const std::string line = " line " + std::to_string(pin);
        check.equal(line_view(sim.header_chip(), pin), std::string("unused"), "other chip" + line);
        check.equal(line_view(sim.decoy_chip(), pin), std::string("unused"), "decoy" + line);
    }
}

void button_follows_its_line(check& check, const sim_chips& sim, unsigned pin) {
    pull_buttons_down(sim);
    expect_opened(check);
    check.equal(button_levels(), std::string("1 1 1"), "all released after the open");
    sim.set_pull(pin, sim_pull::down);
    check.equal(button_levels(), levels_holding(pin), "pin " + std::to_string(pin) + " held");
    sim.set_pull(pin, sim_pull::up);
    check.equal(button_levels(), std::string("1 1 1"), "released again");
}

void bias_set_again(check& check, const sim_chips& sim, unsigned pin) {
    expect_opened(check);
    pullUpDnControl(static_cast<int>(pin), pud_down);
    check.equal(line_view(sim.header_chip(), pin), std::string("robot input pull-down"),
                "after the pull-down");
    check.equal(digitalRead(static_cast<int>(pin)), 0, "level with the pull-down");
    pullUpDnControl(static_cast<int>(pin), pud_up);
    check.equal(line_view(sim.header_chip(), pin), std::string("robot input pull-up"),
                "after the pull-up again");
    check.equal(digitalRead(static_cast<int>(pin)), 1, "level with the pull-up");
}

void bias_before_mode(check& check, const sim_chips& sim, unsigned pin) {
    sim.set_pull(pin, sim_pull::down);
    check.equal(wiringPiSetupGpio(), 0, "wiringPiSetupGpio()");
    pullUpDnControl(static_cast<int>(pin), pud_up);
    check.equal(line_view(sim.header_chip(), pin), std::string("robot input pull-up"), "line");
    check.equal(digitalRead(static_cast<int>(pin)), 1, "level released");
    sim.set_pull(pin, sim_pull::down);
    check.equal(digitalRead(static_cast<int>(pin)), 0, "level held");
}

// The line is pulled up first: an input, or an output that started high, would then show 1.
void output_follows_writes(check& check, const sim_chips& sim, unsigned pin) {
    sim.set_pull(pin, sim_pull::up);
    check.equal(wiringPiSetupGpio(), 0, "wiringPiSetupGpio()");
    pinMode(static_cast<int>(pin), mode_output);
    check.equal(line_view(sim.header_chip(), pin), std::string("robot output"), "line");
    check.equal(sim.level(pin), 0, "level at the start");
    digitalWrite(static_cast<int>(pin), 1);
    check.equal(sim.level(pin), 1, "level after writing 1");
    digitalWrite(static_cast<int>(pin), 0);
    check.equal(sim.level(pin), 0, "level after writing 0");
    pinMode(static_cast<int>(pin), mode_input);
    check.equal(line_view(sim.header_chip(), pin), std::string("robot input as-is"),
                "line made an input again");
}

// What the code under test writes to standard error meanwhile, for as long as it lives; in
// memory, as the test machine has no file system to write to.
class stderr_capture {
  public:
    stderr_capture() : saved_(stderr), file_(open_memstream(&text_, &size_)) {
        if (file_ != nullptr) {
            stderr = file_;
        }
    }
    ~stderr_capture() {
        stderr = saved_;
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(text_);
    }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    std::string text() {
        if (file_ == nullptr || std::fflush(file_) != 0) {
            return "(not captured)";
        }
        return std::string(text_, size_);
    }

  private:
    FILE* saved_;
    char* text_ = nullptr;
    std::size_t size_ = 0;
    FILE* file_;
};

// Another program holds a button's line, pulled down as if the button were held: the panel does
// not open, and the holder is named, rather than the button reading as released for good.
void held_line_fails_the_open(check& check, const sim_chips& sim, unsigned pin) {
    pull_buttons_down(sim);
    const line_holder other(sim.header_chip(), pin, "other");
    stderr_capture err;
    const open_result opened = open_panel();
    check.equal(opened.status, -1, "switch_open()");
    check.equal(opened.printed, std::string("failed to open GPIO\n"), "printed");
    check.equal(err.text(), "GPIO pin " + std::to_string(pin) + " is in use by \"other\"\n",
                "standard error");
    check.equal(gpio_pins_ours(), false, "gpio_pins_ours()");
    check.equal(line_view(sim.header_chip(), pin), std::string("other input as-is"), "line");
}

// Pin 18 held by another program: benchcheck's output is not its own either.
void held_output_is_not_ours(check& check, const sim_chips& sim, unsigned pin) {
    const line_holder other(sim.header_chip(), pin, "other");
    expect_opened(check);
    check.equal(gpio_pins_ours(), true, "gpio_pins_ours() with the buttons alone");
    stderr_capture err;
    pinMode(static_cast<int>(pin), mode_output);
    check.equal(gpio_pins_ours(), false, "gpio_pins_ours() after pin 18");
    check.equal(err.text(), "GPIO pin " + std::to_string(pin) + " is in use by \"other\"\n",
                "standard error");
}

// A chip too short for the left and right pins: those read as released, decide still works.
void missing_lines_read_released(check& check, const sim_chips& sim, unsigned) {
    expect_opened(check);
    sim.set_pull(decide_pin, sim_pull::down);
    check.equal(button_levels(), std::string("0 1 1"), "levels with decide held");
    sim.set_pull(decide_pin, sim_pull::up);
    check.equal(button_levels(), std::string("1 1 1"), "levels with none held");
}

struct test_case {
    const char* name;
    const char* label;  // of the second chip
    unsigned lines;     // of the second chip
    void (*body)(check&, const sim_chips&, unsigned pin);
    unsigned pin;
};

constexpr test_case cases[] = {
    {"finds the Pi 1-3 header by its label", "pinctrl-bcm2835", 64, opens_header_chip, 0},
    {"finds the Pi 4 header by its label", "pinctrl-bcm2711", 64, opens_header_chip, 0},
    {"finds the Pi 5 header by its label", "pinctrl-rp1", 64, opens_header_chip, 0},
    {"another board's chip is no header", "pinctrl-sunxi", 64, fails_without_header_chip, 0},
    {"decide reads 1 released, 0 held", "pinctrl-bcm2835", 64, button_follows_its_line, decide_pin},
    {"left reads 1 released, 0 held", "pinctrl-bcm2711", 64, button_follows_its_line, left_pin},
    {"right reads 1 released, 0 held", "pinctrl-rp1", 64, button_follows_its_line, right_pin},
    {"a requested input biased again", "pinctrl-bcm2711", 64, bias_set_again, decide_pin},
    {"a bias before any mode makes an input", "pinctrl-bcm2711", 64, bias_before_mode, left_pin},
    {"pin 18 starts low and follows the writes", "pinctrl-bcm2711", 64, output_follows_writes,
     output_pin},
    {"a line held elsewhere fails the open", "pinctrl-rp1", 64, held_line_fails_the_open,
     right_pin},
    {"pin 18 held elsewhere is not ours", "pinctrl-bcm2711", 64, held_output_is_not_ours,
     output_pin},
    {"lines the chip lacks read as released", "pinctrl-bcm2835", 20, missing_lines_read_released,
     0},
};

[[noreturn]] void run_body(const test_case& test, const sim_chips& sim) {
    alarm(60);
    check check;
    try {
        test.body(check, sim, test.pin);
    } catch (const std::exception& error) {
        check.error(std::string("stopped: ") + error.what());
    }
    std::printf("%s %s\n", check.failures().empty() ? "ok  " : "FAIL", test.name);
    for (const std::string& failure : check.failures()) {
        std::printf("       %s\n", failure.c_str());
    }
    std::fflush(stdout);
    _exit(check.failures().empty() ? 0 : 1);
}

// Each case in a child, so that the backend starts from nothing every time; a child that hangs
// or dies counts as failed. The chips are made and taken down here, outside the child: the
// backend never lets its lines go, and a chip taken down under held lines stays half there.
bool run_case(const test_case& test) {
    try {
        const sim_chips sim(test.label, test.lines);
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            run_body(test, sim);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) {
            std::printf("FAIL %s\n       could not run the case\n", test.name);
            return false;
        }
        if (WIFSIGNALED(status)) {
            std::printf("FAIL %s\n       ended by signal %d\n", test.name, WTERMSIG(status));
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } catch (const std::exception& error) {
        std::printf("FAIL %s\n       chips not made: %s\n", test.name, error.what());
        return false;
    }
}

}  // namespace

int main() {
    int passed = 0;
    int failed = 0;
    for (const test_case& test : cases) {
        (run_case(test) ? passed : failed) += 1;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
