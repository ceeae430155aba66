// One run of a program under the simulator, from the start of the program to its end.
#pragma once

#include "run/options.h"

struct session_end {
    bool started = false;  // false: robotsim could not set up or start the program
    int wait_status = 0;   // the program's, as waitpid gives it
    int start_error = 0;   // errno when the program could not be started
};

session_end run_session(const robotsim_options& options);
