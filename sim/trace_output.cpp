/*
 * Opens the trace file for a new output, or says why it cannot.
 */
#include "trace_output.h"

#include <cerrno>
#include <cstring>

#include "say.h"

std::unique_ptr<trace_output> trace_output::open(const std::string& file) {
    std::FILE* out = std::fopen(file.c_str(), "we");
    if (out == nullptr) {
        say("cannot write the trace " + file + ": " + std::strerror(errno));
        return nullptr;
    }
    // make_unique could not reach the private constructor.
    return std::unique_ptr<trace_output>(new trace_output(out));
}
