// The folder handed to the program as ROBOT_SIM_DIR (platform/sim_folder.h): the serial port, a
// link to the pseudo-terminal's slave, and the GPIO header with every pin high (all buttons
// released). Made fresh for each run and removed with everything in it at the end.
#pragma once

#include <string>

class sim_dir {
  public:
    // Check ok(); on failure error() tells why.
    explicit sim_dir(const std::string& tty_path);
    sim_dir(const sim_dir&) = delete;
    sim_dir& operator=(const sim_dir&) = delete;
    ~sim_dir();

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    int gpio_fd() const { return gpio_fd_; }

    // The cable is pulled: the device is gone from the folder.
    void unplug();

  private:
    std::string file(const char* name) const { return path_ + "/" + name; }

    std::string path_;
    std::string error_;
    int gpio_fd_ = -1;
};
