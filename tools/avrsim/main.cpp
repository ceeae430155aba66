// avrsim: runs the robot's motor controller firmware on an emulated ATmega328P in real time,
// its serial line behind a pseudo-terminal, and tells what its pins do.
//
// Copyright the robot project's authors.
// This program is free software: you can redistribute it and/or modify it under the terms of
// the GNU General Public License as published by the Free Software Foundation, either version 3
// of the License, or (at your option) any later version. It links simavr, which is under that
// licence. See LICENSE in this folder.
#include <cstdio>

#include "board.h"
#include "options.h"

int main(int argc, char** argv) {
    const parsed_avrsim_options parsed = parse_avrsim_options(argc, argv);
    if (parsed.help) {
        std::fputs(avrsim_usage, stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "avrsim: %s\nTry 'avrsim --help'.\n", parsed.error.c_str());
        return 2;
    }
    end_run_on_signals();
    board emulated(*parsed.options);
    std::string error;
    if (!emulated.load(&error)) {
        std::fprintf(stderr, "avrsim: %s\n", error.c_str());
        return 1;
    }
    const bool ran = emulated.run();
    if (parsed.options->stats) {
        std::fprintf(stderr,
                     "avrsim: %.6f s of board time in %.6f s of wall clock, %lu bytes to the "
                     "board, %lu from it, %lu lost to overruns\n",
                     emulated.board_seconds(), emulated.wall_seconds(), emulated.uart().bytes_in(),
                     emulated.uart().bytes_out(), emulated.uart().overruns());
    }
    return ran ? 0 : 1;
}
