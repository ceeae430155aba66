/*
 * Totals CPU time and wakes over a program's threads on a background thread. run() repeats
 * take_sample(), which searches below root_ until the executable appears and then reads each
 * thread's figures. program_ and threads_ are touched only by that thread, while latest_ passes to
 * callers under mutex_.
 */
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

// The kernel lists children under the thread that created them, so every task is visited. The
// error_code overloads end the loop without throwing if the process vanishes.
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

// Searches depth first and returns -1 when nothing matches; root itself is not tested. The exe
// link holds a resolved path, hence the canonical form made in the constructor.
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

bool read_thread_figures(const std::string& task_dir, thread_figures* figures) {
    std::ifstream schedstat(task_dir + "/schedstat");
    if (!(schedstat >> figures->cpu_ns)) {
        return false;
    }
    std::ifstream status(task_dir + "/status");
    for (std::string key; status >> key;) {
        if (key == "voluntary_ctxt_switches:") {
            status >> figures->wakes;
        }
    }
    return true;
}

cpu_sampler::cpu_sampler(pid_t root, std::string executable)
    : root_(root), executable_(fs::weakly_canonical(executable).string()) {
    // Started in the body, once every member that run() uses is initialised.
    thread_ = std::thread(&cpu_sampler::run, this);
}

cpu_sampler::~cpu_sampler() {
    // run() checks the flag between sleeps, so the join can take about 50 ms.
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
        thread_figures now;
        if (read_thread_figures(task->path().string(), &now)) {
            thread_figures& kept = threads_[std::stoi(task->path().filename().string())];
            // Keeps figures from falling: if a thread ends before its status is read, wakes reads
            // 0 and a kept 12 stays 12.
            kept.cpu_ns = std::max(kept.cpu_ns, now.cpu_ns);
            kept.wakes = std::max(kept.wakes, now.wakes);
            any = true;
        }
    }
    if (!any) {
        return;  // ended
    }
    sample total{0, 0, monotonic_us()};
    // Ended threads still count: 3 ms from one gone and 5 ms from one running give 8 ms.
    for (const auto& [tid, figures] : threads_) {
        total.cpu_ns += figures.cpu_ns;
        total.wakes += figures.wakes;
    }
    // Locked only for the copy, so latest() does not wait on the /proc reads.
    const std::lock_guard lock(mutex_);
    latest_ = total;
}
