/*
 * Turns the assembler's verdict on each byte into events in the order of the stream. A frame begun
 * in one read stays in the assembler for the next, while strays are gathered per call and given
 * out before it returns.
 */
#include "model/frame_reader.h"

std::vector<wire_event> frame_reader::feed(std::span<const std::uint8_t> bytes) {
    std::vector<wire_event> out;
    std::vector<std::uint8_t> strays;
    const auto flush_strays = [&] {
        if (!strays.empty()) {
            out.push_back({wire_event::kind::stray, strays});
            strays.clear();
        }
    };
    const auto taken = [this] {
        const std::uint8_t* begin = assembler_.taken().at;
        return std::vector<std::uint8_t>(begin, begin + assembler_.taken_size());
    };
    for (std::uint8_t byte : bytes) {
        switch (assembler_.feed(byte)) {
            case protocol::assembled::stray:
                strays.push_back(byte);
                break;
            case protocol::assembled::more:
                flush_strays();
                // Strays held so far came before this frame, so they go out first.
                break;
            case protocol::assembled::broken:
                flush_strays();
                // The start mark that cut this frame short already belongs to the next one and is
                // not among these bytes.
                out.push_back({wire_event::kind::broken, taken()});
                break;
            case protocol::assembled::frame:
                flush_strays();
                out.push_back({wire_event::kind::frame, taken()});
                break;
        }
    }
    flush_strays();
    return out;
}

std::optional<wire_event> frame_reader::finish() {
    if (assembler_.pending_size() == 0) {
        return std::nullopt;
    }
    const std::uint8_t* begin = assembler_.pending().at;
    wire_event cut{wire_event::kind::broken, {begin, begin + assembler_.pending_size()}};
    // Starts afresh, so a second call finds nothing pending and the cut frame is given only once.
    assembler_ = {};
    return cut;
}
