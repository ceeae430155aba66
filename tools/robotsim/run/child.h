// The program under test, started with ROBOT_SIM_DIR in its environment, its standard output
// on a pipe to robotsim and, when robotsim types for it, its standard input on another.
//
// It runs in a process group of its own, so that a signal meant for the whole job (a terminal's
// Ctrl-C, or a kill of robotsim's group) reaches robotsim alone, which passes it on once: the
// program's safe stop takes a second signal as the order to end at once. Should robotsim die
// before it, the program gets SIGHUP, as from a terminal that went away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct child_process {
    pid_t pid = -1;
    int output = -1;  // read end of the program's standard output
    int input = -1;   // write end of its standard input; -1 when it shares robotsim's
};

// Starts `command`; false with errno set when it cannot be started.
bool start_program(const std::vector<std::string>& command, const std::string& sim_dir,
                   bool own_input, child_process* child);
