// A test's own program on the simulated platform, built from the modules the robot programs use:
// it opens the link, arms the safe stop, starts a straight run and then crashes the way its
// argument names, so that a test sees what reaches the controller from a program that crashes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/arduino.h"
#include "lib/request.h"
#include "lib/safe_stop.h"

namespace {

[[noreturn]] void bad_write() {
    volatile std::uintptr_t address = 16;  // unmapped, and no null for a sanitizer to see
    *reinterpret_cast<volatile int*>(address) = 1;
    std::abort();
}

// A page of a file cut away under the mapping.
[[noreturn]] void bus_error() {
    const std::string path = std::string(std::getenv("ROBOT_SIM_DIR")) + "/mapped";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const long page = sysconf(_SC_PAGESIZE);
    if (fd < 0 || ftruncate(fd, page) != 0) {
        std::_Exit(3);
    }
    void* map = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || ftruncate(fd, 0) != 0) {
        std::_Exit(3);
    }
    static_cast<volatile char*>(map)[0];
    std::abort();
}

// Each level keeps a kilobyte alive across the call, so that none can be folded away; the stack
// runs out long before the depth that would end it.
volatile int deepest = 1 << 30;
int overflow(int depth) {
    if (depth >= deepest) {
        return 0;
    }
    volatile char room[1024];
    room[0] = static_cast<char>(depth);
    return overflow(depth + 1) + room[0];
}

[[noreturn]] void uncaught_on_a_thread() {
    std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || arduino_open() != 0 || safe_stop_arm(true) != 0) {
        return 2;
    }
    request_set_runmode(1, 30, 100);
    const std::string how = argv[1];
    if (how == "segv") {
        bad_write();
    } else if (how == "bus") {
        bus_error();
    } else if (how == "stack") {
        return overflow(0);
    } else if (how == "abort") {
        std::abort();
    } else if (how == "terminate") {
        uncaught_on_a_thread();
    } else if (how == "fpe" || how == "ill") {
        // Raised by the program itself: no instruction traps the same way on every target.
        raise(how == "fpe" ? SIGFPE : SIGILL);
    }
    return 2;
}
