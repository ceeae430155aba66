// The one way the tests start a process: its standard descriptors, environment, working folder,
// process group or session and ignored signals, through the emulator in a cross build. And a
// command run to its end, its standard input fed and its output collected, within a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One of a child's standard descriptors: a descriptor of the test's (it becomes the child's
// own), or one of these.
enum : int {
    inherit_stream = -1,  // the test's own
    null_stream = -2,     // /dev/null
    closed_stream = -3,   // closed, as by ">&-"
};

enum class process_group {
    same,     // the test's
    own,      // a group of its own, so that a signal can go to it and its children at once
    session,  // a session of its own, with `terminal` as its controlling terminal
};

struct start_options {
    int in = inherit_stream;
    int out = inherit_stream;
    int err = inherit_stream;
    std::vector<std::pair<std::string, std::string>> env = {};  // set on top of the test's own
    std::string folder = {};                                    // working folder, if not the test's
    process_group group = process_group::same;
    int terminal = -1;              // the controlling terminal of a process_group::session
    std::vector<int> ignored = {};  // signals it starts with ignored, as under nohup
};

// Starts `command` as a child of the test, without core dumps, and returns its pid. An ELF
// program runs behind the emulator's words of ROBOT_TEST_EMULATOR (set by ctest in cross builds);
// scripts and the build machine's own tools (a bare name is looked up in PATH) run as they are.
pid_t start_process(const std::vector<std::string>& command, const start_options& options);

// A child's wait status once it has ended; nothing when it still runs after `limit`.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit);

// The status in words, for failure messages.
std::string describe_status(const std::optional<int>& status);

bool ended_by_signal(const std::optional<int>& status, int sig);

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

// Starts the command as start_process does and waits for it, feeding and reading its streams.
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
