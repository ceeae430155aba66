/*
 * Builds a two-bank gpio-sim device in configfs, switches it live, then drives and reads the
 * header bank through sysfs. The constructor must finish first, since the sysfs paths come from
 * names read once the device is live. Failed file steps throw with the path and errno text, except
 * during removal, which ignores errors.
 */
#include "tests/gpiosim/sim_chips.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

const std::string config_root = "/sys/kernel/config/gpio-sim";

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// configfs and sysfs take one write per value: anything else splits the value.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    // The flush forces the write out now, so that a refusal by the kernel shows in the check
    // below.
    out << text << std::flush;
    if (!out) {
        fail("cannot write", path);
    }
}

std::string read_word(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) {
        fail("cannot read", path);
    }
    return word;
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) {
        fail("cannot make", path);
    }
}

// Compared as numbers because text order misleads: "gpiochip10" sorts before "gpiochip9", yet 10 >
// 9.
int chip_number(const std::string& chip) {
    return std::stoi(chip.substr(std::strlen("gpiochip")));
}

}  // namespace

sim_chips::sim_chips(const std::string& header_label, unsigned header_lines)
    : device_(config_root + "/robot-test") {
    // Outside the try: if the folder already exists, this throws without taking down what is
    // there.
    make_dir(device_);
    try {
        make_dir(device_ + "/decoy");
        write_file(device_ + "/decoy/num_lines", "64");
        write_file(device_ + "/decoy/label", "decoy");
        make_dir(device_ + "/header");
        write_file(device_ + "/header/num_lines", std::to_string(header_lines));
        write_file(device_ + "/header/label", header_label);
        // Going live comes last, as the simulator takes no changes to labels or line counts after
        // it.
        write_file(device_ + "/live", "1");
        decoy_ = live_bank("decoy");
        header_ = live_bank("header");
        if (chip_number(decoy_.chip) > chip_number(header_.chip)) {
            throw std::runtime_error("the decoy " + decoy_.chip + " came after the header chip " +
                                     header_.chip);
        }
    } catch (...) {
        take_down();
        throw;
    }
}

sim_chips::~sim_chips() {
    take_down();
}

// For example, device "gpio-sim.0" and chip "gpiochip1" give
// "/sys/devices/platform/gpio-sim.0/gpiochip1".
sim_chips::bank sim_chips::live_bank(const std::string& name) const {
    const std::string chip = read_word(device_ + "/" + name + "/chip_name");
    const std::string device = read_word(device_ + "/dev_name");
    return {chip, "/sys/devices/platform/" + device + "/" + chip};
}

// Order matters: live goes off first, then the banks go before their parent, which cannot be
// removed while it holds them. Steps for parts never made simply fail, so a half-built set can be
// passed too.
void sim_chips::take_down() noexcept {
    std::ofstream(device_ + "/live") << "0" << std::flush;
    rmdir((device_ + "/header").c_str());
    rmdir((device_ + "/decoy").c_str());
    rmdir(device_.c_str());
}

void sim_chips::set_pull(unsigned line, sim_pull pull) const {
    write_file(header_.lines_dir + "/sim_gpio" + std::to_string(line) + "/pull",
               pull == sim_pull::up ? "pull-up" : "pull-down");
}

int sim_chips::level(unsigned line) const {
    return std::stoi(read_word(header_.lines_dir + "/sim_gpio" + std::to_string(line) + "/value"));
}
