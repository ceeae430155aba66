// Runs the benchmarks registered in this binary, five repetitions each, and gives the median of
// each one's repetitions in ns an iteration, by the benchmark's name.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

enum class bench_clock { cpu, wall };

// Keeps only the median aggregate of each benchmark and passes over the single repetitions and the
// other aggregates. Results gather in medians across calls of ReportRuns.
class median_reporter : public benchmark::BenchmarkReporter {
  public:
    explicit median_reporter(bench_clock clock) : clock_(clock) {}
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name == "median") {
                // The key is the function name alone, so variants of one function with different
                // arguments share an entry and the last one reported stays.
                medians[run.run_name.function_name] = clock_ == bench_clock::cpu
                                                          ? run.GetAdjustedCPUTime()
                                                          : run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> medians;

  private:
    bench_clock clock_;
};

inline std::map<std::string, double> run_medians(int argc, char** argv, bench_clock clock) {
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    // Appended last, so it overrides a repetitions flag given earlier on the command line. args
    // holds a pointer into the string, which must outlive Initialize.
    args.push_back(repetitions.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    median_reporter results(clock);
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    return results.medians;
}
