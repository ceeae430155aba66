/*
 * Turns the events of a run into files and passes them on to several listeners. A list owns its
 * outputs and hands each event to them in the order they were added. The trace logs wire bytes and
 * notes as they arrive, while the picture does nothing until the end and then draws the whole path
 * at once. Both files are opened close-on-exec, so a program started by robotsim does not inherit
 * them.
 */
#include "run/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "model/svg.h"
#include "model/trace.h"
#include "run/say.h"

namespace {

class trace_output final : public run_output {
  public:
    explicit trace_output(std::FILE* out) : log_(out) {}

    void wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
              std::string_view meaning) override {
        log_.bytes(t, who, bytes, meaning);
    }
    void note(double t, std::string_view text) override { log_.note(t, text); }

  private:
    trace_log log_;
};

class picture_output final : public run_output {
  public:
    picture_output(std::string file, std::string program)
        : file_(std::move(file)), program_(std::move(program)) {}

    void ended(double /*t*/, int /*wait_status*/, const run_snapshot& run) override {
        const std::string picture = render_svg(run.path, {program_, run.motions});
        std::FILE* out = std::fopen(file_.c_str(), "we");
        bool written = out != nullptr && std::fputs(picture.c_str(), out) >= 0;
        // fclose stands before `written` so that the file is closed even when fputs has failed.
        // Its result counts too, because buffered text may be written only here: on a full disk
        // fputs can succeed and fclose still fail.
        written = out != nullptr && std::fclose(out) == 0 && written;
        if (written) {
            say("picture of the run: " + file_);
        } else {
            say("cannot write the picture " + file_ + ": " + std::strerror(errno));
        }
    }

  private:
    std::string file_;
    std::string program_;
};

}  // namespace

std::unique_ptr<run_output> open_trace_output(const std::string& file) {
    std::FILE* out = std::fopen(file.c_str(), "we");
    if (out == nullptr) {
        say("cannot write the trace " + file + ": " + std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<trace_output>(out);
}

std::unique_ptr<run_output> make_picture_output(std::string file, std::string program) {
    return std::make_unique<picture_output>(std::move(file), std::move(program));
}

// Takes ownership. `output` must not be null, so a null from open_trace_output has to be caught
// before this call. The returned reference stays good as the list grows, since the vector moves
// only the pointers, not the outputs.
run_output& output_list::add(std::unique_ptr<run_output> output) {
    outputs_.push_back(std::move(output));
    return *outputs_.back();
}

void output_list::wire(double t, std::string_view who, std::span<const std::uint8_t> bytes,
                       std::string_view meaning) {
    for (const auto& output : outputs_) {
        output->wire(t, who, bytes, meaning);
    }
}

void output_list::note(double t, std::string_view text) {
    for (const auto& output : outputs_) {
        output->note(t, text);
    }
}

void output_list::unplugged(double t) {
    for (const auto& output : outputs_) {
        output->unplugged(t);
    }
}

void output_list::console_line(double t, std::string_view line) {
    for (const auto& output : outputs_) {
        output->console_line(t, line);
    }
}

void output_list::buttons(double t, button_set held) {
    for (const auto& output : outputs_) {
        output->buttons(t, held);
    }
}

void output_list::update(double t, const run_snapshot& run) {
    for (const auto& output : outputs_) {
        output->update(t, run);
    }
}

void output_list::ended(double t, int wait_status, const run_snapshot& run) {
    for (const auto& output : outputs_) {
        output->ended(t, wait_status, run);
    }
}

// One output that stays is enough; an empty list does not stay.
bool output_list::stays() const {
    for (const auto& output : outputs_) {
        if (output->stays()) {
            return true;
        }
    }
    return false;
}
