/*
 * Launches bench_floor with the arguments its job needs, then reads the running child's figures by
 * its pid on demand.
 */
#include "bench/floor_process.h"

#include <filesystem>
#include <fstream>

floor_process::floor_process(const std::string& bench_floor, job what, const std::string& work_file,
                             const std::string& gpio_file)
    : what_(what) {
    std::vector<std::string> argv = {bench_floor, "poll"};
    if (what == job::buttons) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(gpio_file).parent_path(), error);
        // An existing file keeps its levels; a new one is all '1', no button held, so the loop
        // writes nothing at first.
        if (!std::filesystem::exists(gpio_file)) {
            std::ofstream(gpio_file) << std::string(64, '1');
        }
        argv = {bench_floor, "buttons", gpio_file};
    }
    ok_ = process_.start(argv, {}, work_file + ".stderr");
}

thread_figures floor_process::now() const {
    thread_figures figures;
    const std::string pid = std::to_string(process_.pid());
    // On Linux the main thread's id equals the pid, and bench_floor starts no other thread.
    read_thread_figures("/proc/" + pid + "/task/" + pid, &figures);
    return figures;
}
