// benchcheck's main under the name the tests call it by, and the state it keeps between runs.
#pragma once

#include "fake_platform.h"
#include "run.h"

int benchcheck_main();
extern int state;

// A fresh fake platform, with benchcheck and the courses as in a program just started.
inline void reset_for_benchcheck() {
    fake::reset();
    state = 0;
    run_state = 0;
    speed = 0;
    dist = 0;
}
