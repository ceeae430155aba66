/*
 * Creates the counter's file, sizes it to one 64-bit zero and maps it shared, so increments from
 * another process show here.
 */
#include "bench/alloc_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

alloc_counter::alloc_counter(std::string path) : path_(std::move(path)) {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    if (ftruncate(fd, sizeof *count_) == 0) {
        void* shared = mmap(nullptr, sizeof *count_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared != MAP_FAILED) {
            count_ = static_cast<std::uint64_t*>(shared);
        }
    }
    // The mapping stays valid without the descriptor.
    close(fd);
}

alloc_counter::~alloc_counter() {
    if (count_ != nullptr) {
        munmap(count_, sizeof *count_);
    }
}

std::uint64_t alloc_counter::value() const {
    // Call only when ok(): count_ is null otherwise.
    return __atomic_load_n(count_, __ATOMIC_RELAXED);
}
