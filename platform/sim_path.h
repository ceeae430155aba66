// The paths of the simulated platform's folder (sim_folder.h), named by ROBOT_SIM_DIR.
#pragma once

#include <cstddef>

// Writes the path of the folder's file `name` into buf; false when there is no folder or the
// path does not fit.
bool sim_file(const char* name, char* buf, std::size_t size);
