/*
 * Draws the finished run as SVG, writes it to the file and says whether that worked.
 */
#include "svg_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "say.h"
#include "svg.h"

void svg_output::ended(double /*t*/, int /*wait_status*/, const controller_part& controller) {
    const std::string picture = render_svg(controller.path(), {program_, controller.motions()});
    std::FILE* out = std::fopen(file_.c_str(), "we");
    bool written = out != nullptr && std::fputs(picture.c_str(), out) >= 0;
    // fclose stands before `written` so that the file is closed even after a failed fputs; its
    // flush can fail too.
    written = out != nullptr && std::fclose(out) == 0 && written;
    if (written) {
        say("picture of the run: " + file_);
    } else {
        say("cannot write the picture " + file_ + ": " + std::strerror(errno));
    }
}
