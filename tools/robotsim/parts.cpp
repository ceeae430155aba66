/*
 * Builds what a run consists of from its parsed options: an emulated board or the built-in model
 * as controller, then the outputs that show the run, then the panels that act for a person. Setup
 * stops at the first part that cannot be had, and parts added before it stay in the caller's
 * lists. The choice of who reads standard input is made in two places, add_panels and
 * program_input_through_robotsim, which have to agree.
 */
#include "parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include "board/firmware_controller.h"
#include "run/say.h"
#include "view/live_page.h"

namespace {

// "build/sim/autocourse" gives "autocourse"; a path without a slash is returned whole.
std::string program_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool add_outputs(const robotsim_options& options, const panel_port& port, output_list* outputs) {
    if (!options.trace_file.empty()) {
        auto trace = open_trace_output(options.trace_file);
        if (!trace) {
            return false;
        }
        outputs->add(std::move(trace));
    }
    // front() needs a command that is not empty; parse_options refuses a command line without a
    // program.
    const std::string program = program_name(options.command.front());
    outputs->add(make_picture_output(
        options.svg_file.empty() ? "robotsim-" + program + ".svg" : options.svg_file, program));
    if (options.view) {
        auto page = std::make_unique<live_page>(program, port);
        if (!page->start(options.port)) {
            return false;
        }
        outputs->add(std::move(page));
    }
    return true;
}

// A pipe, a socket or a file, read to its end as the program would read it itself; not
// /dev/null, which a script's background job is given, and which would end the program's input
// before the page could type a line.
bool piped_or_file(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 &&
           (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISREG(info.st_mode));
}

bool add_panels(const robotsim_options& options, const panel_port& port,
                std::vector<std::unique_ptr<loop_part>>* panels) {
    if (!options.buttons.empty()) {
        panels->push_back(make_scenario_panel(options.buttons, port));
    }
    if (options.keys) {
        auto keys = open_keys_panel(port);
        if (!keys) {
            say("--keys needs a terminal on standard input");
            return false;
        }
        panels->push_back(std::move(keys));
    } else if (isatty(STDIN_FILENO) || (options.view && piped_or_file(STDIN_FILENO))) {
        // A pipe or file without --view is not relayed, because the program then reads it
        // directly.
        panels->push_back(make_stdin_relay(port.console));
    }
    return true;
}

}  // namespace

std::unique_ptr<controller_part> make_controller(const robotsim_options& options,
                                                 controller_hooks hooks, const sim_clock& clock) {
    if (!options.firmware.empty()) {
        auto board = std::make_unique<firmware_controller>(
            firmware_config{options.firmware, find_avrsim(), options.controller.battery,
                            options.virtual_time},
            std::move(hooks), clock);
        // A board that fails to start is destroyed here and the caller gets null.
        return board->start() ? std::move(board) : nullptr;
    }
    return make_model_controller(options.controller, std::move(hooks),
                                 options.virtual_time ? frame_line_time : 0);
}

bool add_parts(const robotsim_options& options, const panel_port& port, output_list* outputs,
               std::vector<std::unique_ptr<loop_part>>* panels) {
    return add_outputs(options, port, outputs) && add_panels(options, port, panels);
}

// True wherever add_panels makes a relay or a keys panel; otherwise robotsim and the program would
// compete for the same input.
bool program_input_through_robotsim(const robotsim_options& options) {
    return options.keys || options.view || isatty(STDIN_FILENO);
}
