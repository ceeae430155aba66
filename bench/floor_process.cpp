#include "floor_process.h"

#include <fstream>

floor_process::floor_process(const std::string& bench_floor, job what, const std::string& work_file)
    : what_(what) {
    std::vector<std::string> argv = {bench_floor, "poll"};
    if (what == job::buttons) {
        const std::string gpio = work_file + ".gpio";
        std::ofstream(gpio) << std::string(64, '1');
        argv = {bench_floor, "buttons", gpio};
    }
    ok_ = process_.start(argv, {}, work_file + ".stderr");
}

thread_figures floor_process::now() const {
    thread_figures figures;
    const std::string pid = std::to_string(process_.pid());
    read_thread_figures("/proc/" + pid + "/task/" + pid, &figures);
    return figures;
}
