// Times our codec and frame reader against the plain reference codec, in the same run, and
// prints their rows of the benchmark table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/medians.h"
#include "bench/memory_serial.h"
#include "bench/noisy_stream.h"
#include "bench/reader_goal.h"
#include "bench/reference_codec.h"
#include "bench/table.h"
#include "lib/arduino.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t message_count = 4096;  // a power of two, for the index mask

const std::vector<arduino_message> messages = random_messages(message_count);
const std::vector<std::uint8_t> stream = noisy_stream(messages);

// The reader's scan as the link does it, with the reference decoder in place of ours: the count
// asked when the bytes counted before run out, and every start mark beginning a frame afresh.
int reference_receive(arduino_message* message) {
    arduino_frame f{};
    std::size_t have = 0;
    for (int counted = 0;; --counted) {
        const int needed = static_cast<int>(f.size() - have);
        if (counted < needed && (counted = serialDataAvail(0)) < needed) {
            return -1;
        }
        const auto byte = static_cast<std::uint8_t>(serialGetchar(0));
        if ((byte & 0x80) != 0) {
            have = 0;
        } else if (have == 0) {
            continue;
        }
        f[have++] = byte;
        if (have == f.size()) {
            *message = reference::decode(f);
            return 0;
        }
    }
}

template <typename Receive>
void read_stream(benchmark::State& state, Receive receive) {
    memory_serial::load(stream);
    std::size_t i = 0;
    arduino_message m{};
    for (auto _ : state) {
        if (i == message_count) {
            memory_serial::rewind();
            i = 0;
        }
        receive(&m);
        benchmark::DoNotOptimize(m);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void codec(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const arduino_frame f =
            arduino_encode1(arduino_encode2(messages[i++ & (message_count - 1)]));
        benchmark::DoNotOptimize(f);
        const arduino_message m = arduino_decode2(arduino_decode1(f));
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}

void reference_codec(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const arduino_frame f = reference::encode(messages[i++ & (message_count - 1)]);
        benchmark::DoNotOptimize(f);
        const arduino_message m = reference::decode(f);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}

void reader(benchmark::State& state) {
    read_stream(state, arduino_receive);
}

void reference_reader(benchmark::State& state) {
    read_stream(state, reference_receive);
}

// A figure is only worth printing if both codecs and both readers give the right messages.
bool codecs_agree() {
    for (const auto& m : messages) {
        const arduino_frame f = arduino_encode1(arduino_encode2(m));
        if (reference::encode(m) != f || reference::decode(f) != m ||
            arduino_decode2(arduino_decode1(f)) != m) {
            return false;
        }
    }
    for (auto receive : {arduino_receive, reference_receive}) {
        memory_serial::load(stream);
        for (const auto& m : messages) {
            arduino_message got{};
            if (receive(&got) != 0 || got != m) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

BENCHMARK(codec);
BENCHMARK(reference_codec);
BENCHMARK(reader);
BENCHMARK(reference_reader);

int main(int argc, char** argv) {
    if (!codecs_agree()) {
        std::fputs("the codecs or readers disagree on a message\n", stderr);
        return 1;
    }
    // Each benchmark's median in ns a frame.
    std::map<std::string, double> ns = run_medians(argc, argv, bench_clock::cpu);
    if (ns.size() != 4) {
        std::fputs("a benchmark did not run\n", stderr);
        return 1;
    }
    const double codec_ratio = ns["reference_codec"] / ns["codec"];
    table_row("Codec: encode + decode of a message",
              format("%.1f ns/frame, %.1f× the reference (%.1f ns)", ns["codec"], codec_ratio,
                     ns["reference_codec"]),
              "≥ 10× the reference", codec_ratio >= 10, "CPU time, median of 5 repetitions");
    reader_row("Reader over a noisy stream, in memory", ns["reader"],
               format("; %.1f× the reference (%.1f ns)", ns["reference_reader"] / ns["reader"],
                      ns["reference_reader"]),
               "CPU time, median of 5 repetitions; one junk byte a frame on average; reference: "
               "the same scan with the bit-by-bit decoder. The reader's own work, without the "
               "system calls that the row on a pseudo-terminal adds");
    return 0;
}
