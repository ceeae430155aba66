// Which controller, panels and outputs a run has, from its options: the one place where a new
// kind of part is made known (its own files hold all the rest).
#pragma once

#include <memory>
#include <vector>

#include "run/controller_part.h"
#include "run/loop.h"
#include "run/options.h"
#include "run/output.h"
#include "run/panel.h"

// Nothing, with robotsim's message said, when it cannot be set up.
std::unique_ptr<controller_part> make_controller(const robotsim_options& options,
                                                 controller_hooks hooks, const sim_clock& clock);

// The outputs, then the panels. A part that is both (a page that shows the run and has buttons)
// is made once, added as an output and given the port. False, with robotsim's message said,
// when one cannot be set up.
bool add_parts(const robotsim_options& options, const panel_port& port, output_list* outputs,
               std::vector<std::unique_ptr<loop_part>>* panels);

// The program reads its standard input from robotsim (what the panels type) rather than from
// robotsim's own standard input.
bool program_input_through_robotsim(const robotsim_options& options);
