// Preloaded into a program under test (LD_PRELOAD): counts every heap allocation, operator new's
// included, into a counter that the benchmark driver maps from the file BENCH_ALLOC_FILE, so the
// driver can read the count at any moment of the run and after its end.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

std::uint64_t* counter = nullptr;

void count() {
    if (counter != nullptr) {
        __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
    }
}

// Before this runs (other libraries' start-up) nothing is counted: that is start-up anyway.
__attribute__((constructor)) void map_counter() {
    const char* path = std::getenv("BENCH_ALLOC_FILE");
    if (path == nullptr) {
        return;
    }
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    void* shared = mmap(nullptr, sizeof *counter, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (shared != MAP_FAILED) {
        counter = static_cast<std::uint64_t*>(shared);
    }
}

bool valid_alignment(std::size_t alignment) {
    return alignment % sizeof(void*) == 0 && (alignment & (alignment - 1)) == 0;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* old, std::size_t size) {
    count();
    return __libc_realloc(old, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (!valid_alignment(alignment)) {
        return EINVAL;
    }
    count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void* valloc(std::size_t size) {
    count();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
    count();
    return __libc_pvalloc(size);
}
}
