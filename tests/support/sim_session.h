// A program of build/sim/ run under robotsim in a folder of its own, with its trace and picture
// read back for the checks.
#pragma once

#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim_folder.h"
#include "tests/support/process.h"
#include "tests/support/svg_xml.h"

struct trace_entry {
    double t;
    std::string who;  // prog>ctl, ctl>prog or ctl
    std::string bytes;
    std::string meaning;
};

inline std::vector<trace_entry> read_trace(const std::string& text) {
    std::vector<trace_entry> out;
    for (const std::string& line : lines_of(text)) {
        if (line.size() < 20) {
            continue;
        }
        trace_entry e{std::stod(line.substr(0, 9)), line.substr(10, 8), "", ""};
        e.who.erase(e.who.find_last_not_of(' ') + 1);
        std::size_t meaning = 19;
        if (line[19] != ' ') {
            meaning = line.find("  ", 19);
            e.bytes = line.substr(19, meaning - 19);
        }
        e.meaning = line.substr(line.find_first_not_of(' ', meaning));
        out.push_back(e);
    }
    return out;
}

// The meanings of the frames that the program sent, leaving out its queries.
inline std::vector<std::string> requests_of(const std::vector<trace_entry>& trace) {
    std::vector<std::string> out;
    for (const trace_entry& e : trace) {
        if (e.who == "prog>ctl" && e.meaning.back() != '?') {
            out.push_back(e.meaning);
        }
    }
    return out;
}

struct sim_run {
    process_result process;
    std::vector<std::string> out;  // the program's lines
    std::vector<trace_entry> trace;
    std::string trace_text;  // as written
    std::string svg;
};

// robotsim with `flags`, a trace and a picture, then the program's command.
inline sim_run run_sim(const std::vector<std::string>& flags,
                       const std::vector<std::string>& program_command,
                       const process_options& options = {}) {
    temp_folder folder;
    std::vector<std::string> command = {ROBOTSIM, "--trace", folder.file("trace.txt"), "--svg",
                                        folder.file("run.svg")};
    command.insert(command.end(), flags.begin(), flags.end());
    command.push_back("--");
    for (std::string& word : emulated(program_command)) {
        command.push_back(std::move(word));
    }
    sim_run run;
    run.process = run_process(command, options);
    run.out = lines_of(run.process.out);
    run.trace_text = read_file(folder.file("trace.txt"));
    run.trace = read_trace(run.trace_text);
    run.svg = read_file(folder.file("run.svg"));
    return run;
}

inline sim_run run_sim(const std::vector<std::string>& flags, const std::string& program,
                       const process_options& options = {}) {
    return run_sim(flags, std::vector<std::string>{program}, options);
}

struct pose_reading {
    double x = NAN;
    double y = NAN;
    double heading = NAN;
};

// The end pose from the picture's legend.
inline pose_reading end_pose(const std::string& svg_text) {
    const std::string line = svg_xml(svg_text).legend("end: ");
    pose_reading p;
    std::sscanf(line.c_str(), "end: x %lf cm, y %lf cm, heading %lf deg", &p.x, &p.y, &p.heading);
    return p;
}

// What the folder of ROBOT_SIM_DIR holds for a program run without robotsim.
enum class sim_files { none, gpio_only, tty_only };

// The program run directly, its ROBOT_SIM_DIR a folder with the given files.
inline process_result run_without_robotsim(const std::string& program, sim_files files) {
    temp_folder folder;
    int master = -1;
    if (files == sim_files::gpio_only) {
        const int fd = open(folder.file(sim_folder::gpio_file).c_str(), O_CREAT | O_WRONLY, 0600);
        const std::string released(sim_folder::gpio_pins, sim_folder::high);
        [[maybe_unused]] const ssize_t n = write(fd, released.data(), released.size());
        close(fd);
    }
    if (files == sim_files::tty_only) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        [[maybe_unused]] const int linked =
            symlink(ptsname(master), folder.file(sim_folder::serial_file).c_str());
    }
    process_options options;
    options.env = {{"ROBOT_SIM_DIR", folder.path()}};
    options.limit = std::chrono::seconds(30);
    process_result result = run_process({program}, options);
    if (master >= 0) {
        close(master);
    }
    return result;
}
