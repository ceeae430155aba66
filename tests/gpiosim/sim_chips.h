// Two GPIO chips of the kernel's simulator (gpio-sim), made through configfs for one test case:
// first a decoy, then the chip that stands for the Raspberry Pi's header, with the label the case
// gives it. The decoy comes first so that a backend that took the first chip, or chip number 0,
// lands on the wrong one. Each line of a simulated chip has a pull (up or down) that stands for
// the outside world: a button held to ground is a pull-down. While a line is an output, its value
// is what the program drives.
#pragma once

#include <string>

enum class sim_pull { up, down };

class sim_chips {
  public:
    // Throws std::runtime_error when the simulator refuses the set-up.
    sim_chips(const std::string& header_label, unsigned header_lines);
    ~sim_chips();
    sim_chips(const sim_chips&) = delete;
    sim_chips& operator=(const sim_chips&) = delete;

    // The chips' names as libgpiod opens them: "gpiochip1" and so on.
    const std::string& header_chip() const { return header_.chip; }
    const std::string& decoy_chip() const { return decoy_.chip; }

    void set_pull(unsigned line, sim_pull pull) const;
    // The level the simulator sees on a header line: its pull, or the value driven by an output.
    int level(unsigned line) const;

  private:
    struct bank {
        std::string chip;
        std::string lines_dir;  // sysfs folder of the bank's line controls
    };

    bank live_bank(const std::string& name) const;
    void take_down() noexcept;

    std::string device_;
    bank decoy_;
    bank header_;
};
