// Runs a command as a separate process, feeding its standard input and collecting its output,
// within a time limit.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// A piece of input, written once `after` has passed since the piece before it.
struct input_step {
    std::chrono::milliseconds after;
    std::string text;
};

struct process_options {
    std::vector<input_step> input;  // the whole input; standard input ends after it
    bool terminal_input = false;    // standard input is a terminal rather than a pipe
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the test's own
    std::string folder;                                    // working folder, if not the test's
    std::chrono::seconds limit{120};
};

struct process_result {
    int wait_status = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;

    bool exited_with(int code) const;
};

// Runs command[0] through the emulator's words of ROBOT_TEST_EMULATOR (set by ctest in cross
// builds) when it is an executable of the target; scripts and the build machine's own tools run
// as they are.
process_result run_process(const std::vector<std::string>& command,
                           const process_options& options = {});

// The command as it must be started: under emulation, an ELF program behind the emulator's words.
std::vector<std::string> emulated(std::vector<std::string> command);

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// A fresh folder under the test's temporary folder, removed with its files when it goes.
class temp_folder {
  public:
    temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    ~temp_folder();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
