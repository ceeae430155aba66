#include "bench/cpu_sampler.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "bench/child.h"

namespace {

namespace fs = std::filesystem;

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto task = fs::directory_iterator(tasks, error);
         !error && task != fs::directory_iterator(); task.increment(error)) {
        std::ifstream in(task->path() / "children");
        pid_t child = 0;
        while (in >> child) {
            children.push_back(child);
        }
    }
    return children;
}

pid_t find_descendant(pid_t root, const std::string& executable) {
    for (pid_t child : children_of(root)) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == executable) {
            return child;
        }
        if (const pid_t found = find_descendant(child, executable); found > 0) {
            return found;
        }
    }
    return -1;
}

}  // namespace

cpu_sampler::cpu_sampler(pid_t root, std::string executable)
    : root_(root), executable_(fs::weakly_canonical(executable).string()) {
    thread_ = std::thread(&cpu_sampler::run, this);
}

cpu_sampler::~cpu_sampler() {
    stop_ = true;
    thread_.join();
}

cpu_sampler::sample cpu_sampler::latest() {
    const std::lock_guard lock(mutex_);
    return latest_;
}

void cpu_sampler::run() {
    while (!stop_) {
        take_sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void cpu_sampler::take_sample() {
    if (program_ < 0) {
        program_ = find_descendant(root_, executable_);
        if (program_ < 0) {
            return;
        }
    }
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(program_) + "/task";
    bool any = false;
    for (auto task = fs::directory_iterator(tasks, error);
         !error && task != fs::directory_iterator(); task.increment(error)) {
        std::ifstream in(task->path() / "schedstat");
        long long ns = 0;
        if (in >> ns) {
            long long& kept = thread_ns_[std::stoi(task->path().filename().string())];
            kept = std::max(kept, ns);
            any = true;
        }
    }
    if (!any) {
        return;  // ended
    }
    long long total = 0;
    for (const auto& [tid, ns] : thread_ns_) {
        total += ns;
    }
    const std::lock_guard lock(mutex_);
    latest_ = {total, monotonic_us()};
}
