// Arbitrary bytes from the controller, arriving in chunks, read frame by frame; and arbitrary
// messages through the codec. Every read is checked against a model of the waiting bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/arduino.h"
#include "platform/platform.h"
#include "tests/unit/fake/fake_platform.h"

namespace {

constexpr long long chunk_gap_us = 1000;

// A broken rule aborts, and libFuzzer keeps the input that got here.
void require(bool ok, const char* rule) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", rule);
        std::abort();
    }
}

// The chunk lengths come from the data itself, so the fuzzer can vary them along with the bytes.
std::size_t chunk_length(const std::uint8_t* data, std::size_t pos, std::size_t size) {
    const std::size_t wanted = 1 + (data[pos] + pos * 5) % 17;
    return wanted < size - pos ? wanted : size - pos;
}

// Where the stream stands: bytes [read, arrived) are waiting in the port.
struct stream_model {
    const std::uint8_t* data;
    std::size_t read = 0;
    std::size_t arrived = 0;
    std::size_t waiting() const { return arrived - read; }
};

bool has_mark(const stream_model& m, std::size_t at) {
    return (m.data[at] & protocol::start_mark) != 0;
}

// What the reader must do with the waiting bytes: drop the bytes ahead of the first start mark
// while a whole frame's worth is waiting; then take the frame that a start mark begins, unless
// another start mark comes within its seven bytes, which begins the frame afresh. It gives up,
// with the start mark taken, once a start mark has fewer than six bytes waiting after it.
bool expected_read(stream_model* m, arduino_frame* frame) {
    const std::size_t size = frame->size();
    std::size_t start = m->read;
    while (m->arrived - start >= size && !has_mark(*m, start)) {
        ++start;
    }
    if (m->arrived - start < size) {
        m->read = start;
        return false;
    }
    for (;;) {
        std::size_t next = start + 1;
        while (next < start + size && !has_mark(*m, next)) {
            ++next;
        }
        if (next == start + size) {
            std::memcpy(frame->data(), m->data + start, size);
            m->read = start + size;
            return true;
        }
        if (m->arrived - next < size) {
            m->read = next + 1;
            return false;
        }
        start = next;
    }
}

bool check_read(stream_model* m) {
    const std::size_t before = fake::rx_waiting();
    require(before == m->waiting(), "the port holds what arrived and was not read");
    arduino_frame got{};
    const int result = arduino_read(&got);
    arduino_frame want{};
    const bool found = expected_read(m, &want);
    require(result == (found ? 0 : -1), "a frame is read exactly when one is waiting");
    require(fake::rx_waiting() == m->waiting(), "the reader takes only strays and one frame");
    if (found) {
        require((got[0] & protocol::start_mark) != 0, "a frame starts with the start mark");
        for (std::size_t k = 1; k < got.size(); ++k) {
            require((got[k] & protocol::start_mark) == 0, "a start mark begins a frame");
        }
        require(got == want, "the frame is the one its last start mark begins");
    } else if (before < got.size()) {
        require(fake::rx_waiting() == before, "nothing is read while less than a frame waits");
    }
    return found;
}

bool check_receive(stream_model* m) {
    const arduino_message untouched{0x1234, -0x1234, 0x5A5A};
    arduino_message got = untouched;
    const int result = arduino_receive(&got);
    arduino_frame want{};
    const bool found = expected_read(m, &want);
    require(result == (found ? 0 : -1), "a message is received exactly when a frame waits");
    require(fake::rx_waiting() == m->waiting(), "the receive takes only strays and one frame");
    require(got == (found ? arduino_decode2(arduino_decode1(want)) : untouched),
            "a received message is the frame's; a failed receive writes nothing");
    return found;
}

void fuzz_reader(const std::uint8_t* data, std::size_t size) {
    fake::reset();
    std::vector<std::size_t> chunk_ends;
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t n = chunk_length(data, pos, size);
        const auto at_us = static_cast<long long>(chunk_ends.size()) * chunk_gap_us;
        fake::rx_push(std::vector<std::uint8_t>(data + pos, data + pos + n), at_us);
        pos += n;
        chunk_ends.push_back(pos);
    }
    stream_model model{data};
    for (std::size_t end : chunk_ends) {
        model.arrived = end;
        // Read until the reader gives up, then let the next chunk arrive. Reads and receives
        // take turns, the first of each chunk chosen by the data, so both see every stream.
        bool through_receive = (data[end - 1] & 1) != 0;
        bool found = true;
        while (found) {
            found = through_receive ? check_receive(&model) : check_read(&model);
            through_receive = !through_receive;
        }
        platform_sleep_us(chunk_gap_us);
    }
}

void check_codec(arduino_bytes bytes) {
    const arduino_message m = arduino_decode2(bytes);
    require(arduino_encode2(m) == bytes, "six bytes are one message");
    const arduino_frame f = arduino_encode1(bytes);
    require((f[0] & protocol::start_mark) != 0, "byte 0 carries the start mark");
    for (std::size_t k = 1; k < f.size(); ++k) {
        require((f[k] & protocol::start_mark) == 0, "no other byte carries it");
    }
    require((f[6] & 1) == 0, "the spare bit stays clear");
    require(arduino_decode2(arduino_decode1(f)) == m, "a message survives the wire");
    arduino_frame unmarked = f;
    unmarked[0] &= static_cast<std::uint8_t>(~protocol::start_mark);
    require(arduino_decode1(unmarked) == bytes, "the decoder ignores the start mark");
}

void fuzz_codec(const std::uint8_t* data, std::size_t size) {
    for (std::size_t pos = 0; pos + 6 <= size; ++pos) {
        arduino_bytes bytes{};
        std::memcpy(bytes.data(), data + pos, bytes.size());
        check_codec(bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader(data, size);
    fuzz_codec(data, size);
    return 0;
}
