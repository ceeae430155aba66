// robotsim's children: the program under test, and avrsim for the emulated board.
//
// Each runs in a process group of its own, so that a signal meant for the whole job (a terminal's
// Ctrl-C, or a kill of robotsim's group) reaches robotsim alone, which passes it on once to the
// program: the program's safe stop takes a second signal as the order to end at once, and the
// board runs on while the program brings the robot to rest.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

struct child_start {
    std::vector<std::string> command;  // found on the PATH as execvp finds it
    int input = -1;                    // its standard input; -1: robotsim's
    int output = -1;                   // its standard output; -1: robotsim's
    int death_signal = SIGHUP;         // sent to it should robotsim die before it
};

// Starts a child with the signals as robotsim was started with them (what robotsim blocks and
// catches for its loop undone, what it was started with ignored still ignored), but for SIGTTOU,
// ignored: from outside the terminal's foreground group its error lines must still reach the
// terminal, even under `stty tostop`. Its pid, or -1 with errno set when it cannot be started.
pid_t start_child(const child_start& how);

// The program under test, started with ROBOT_SIM_DIR in its environment, its standard output
// on a pipe to robotsim and, when robotsim types for it, its standard input on another. Should
// robotsim die before it, the program gets SIGHUP, as from a terminal that went away.
struct child_process {
    pid_t pid = -1;
    int output = -1;  // read end of the program's standard output
    int input = -1;   // write end of its standard input; -1 when it shares robotsim's
};

// Starts `command`; false with errno set when it cannot be started.
bool start_program(const std::vector<std::string>& command, const std::string& sim_dir,
                   bool own_input, child_process* child);
