/*
 * Builds the run's folder step by step and stops at the first step that fails, leaving the reason
 * in error_. The destructor undoes whatever was made by then, so a half-built folder goes too.
 */
#include "run/sim_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sim_folder.h"

namespace {

std::string temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

sim_dir::sim_dir(const std::string& tty_path) {
    std::string pattern = temp_root() + "/robotsim-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that
    // ends in a null byte.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        error_ = "cannot make a folder in " + temp_root() + ": " + std::strerror(errno);
        return;
    }
    // Set only once the folder exists: an empty path_ tells the destructor that there is nothing
    // to remove.
    path_ = name.data();
    if (symlink(tty_path.c_str(), file(sim_folder::serial_file).c_str()) != 0) {
        error_ =
            std::string("cannot link ") + sim_folder::serial_file + ": " + std::strerror(errno);
        return;
    }
    gpio_fd_ =
        open(file(sim_folder::gpio_file).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Every pin high, as the pull-ups hold the buttons' pins.
    const std::string released(sim_folder::gpio_pins, sim_folder::high);
    if (gpio_fd_ < 0 || pwrite(gpio_fd_, released.data(), released.size(), 0) !=
                            static_cast<ssize_t>(released.size())) {
        error_ = std::string("cannot write ") + sim_folder::gpio_file + ": " + std::strerror(errno);
    }
}

sim_dir::~sim_dir() {
    if (gpio_fd_ >= 0) {
        close(gpio_fd_);
    }
    if (!path_.empty()) {
        unlink(file(sim_folder::gpio_file).c_str());
        unplug();
        rmdir(path_.c_str());
    }
}

// Removes the link, not the terminal behind it. A second call, as from the destructor after a
// pulled cable, finds nothing and does no harm.
void sim_dir::unplug() {
    unlink(file(sim_folder::serial_file).c_str());
}
