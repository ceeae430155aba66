#include "frame_reader.h"

#include <utility>

#include "arduino.h"

namespace {

constexpr std::size_t frame_size = std::tuple_size_v<arduino_frame>;

}  // namespace

std::vector<wire_event> frame_reader::feed(std::span<const std::uint8_t> bytes) {
    std::vector<wire_event> out;
    std::vector<std::uint8_t> strays;
    const auto flush_strays = [&] {
        if (!strays.empty()) {
            out.push_back({wire_event::kind::stray, strays});
            strays.clear();
        }
    };
    for (std::uint8_t byte : bytes) {
        if ((byte & arduino_start_mark) != 0) {
            flush_strays();
            if (in_frame_) {
                out.push_back({wire_event::kind::broken, frame_});
            }
            frame_.assign(1, byte);
            in_frame_ = true;
        } else if (in_frame_) {
            frame_.push_back(byte);
        } else {
            strays.push_back(byte);
        }
        if (in_frame_ && frame_.size() == frame_size) {
            out.push_back({wire_event::kind::frame, frame_});
            frame_.clear();
            in_frame_ = false;
        }
    }
    flush_strays();
    return out;
}

std::optional<wire_event> frame_reader::finish() {
    if (!in_frame_) {
        return std::nullopt;
    }
    in_frame_ = false;
    return wire_event{wire_event::kind::broken, std::exchange(frame_, {})};
}
