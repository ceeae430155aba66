/*
 * Passes each event of the run on to the outputs added, one after the other on the caller's
 * thread, so a slow output holds up those behind it. With no outputs, an event simply has no
 * effect.
 */
#include "output.h"

// The list takes ownership. The reference returned stays valid while more outputs are added,
// because the vector moves the pointers and not the objects.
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

void output_list::console_line(double t, std::string_view line) {
    for (const auto& output : outputs_) {
        output->console_line(t, line);
    }
}

void output_list::update(double t, const controller_part& controller) {
    for (const auto& output : outputs_) {
        output->update(t, controller);
    }
}

void output_list::ended(double t, int wait_status, const controller_part& controller) {
    for (const auto& output : outputs_) {
        output->ended(t, wait_status, controller);
    }
}
