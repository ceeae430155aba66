// The picture of a run, as SVG: the path in a light stroke, the stretches driven with the line
// tool down in a heavy one, a dot for each marker request above 0, the start and end pose with
// heading arrows, a grid, and a legend with the counts.
#pragma once

#include <string>

#include "model/path.h"

struct svg_facts {
    std::string program;
    int motions = 0;
};

std::string render_svg(const robot_path& path, const svg_facts& facts);
