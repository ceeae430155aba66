// bench_child PROGRAM [ARG...]: runs PROGRAM as its child, with LD_PRELOAD=$BENCH_PRELOAD when
// that is set, and writes what wait4 tells of it to $BENCH_RUSAGE_FILE. Started by robotsim in
// place of the program, it lets the driver tell the program's CPU time and memory from
// robotsim's own. Ends with the program's exit status.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

pid_t child = -1;

void pass_on(int sig) {
    if (child > 0) {
        kill(child, sig);
    }
}

long long micros(timeval t) {
    return t.tv_sec * 1'000'000LL + t.tv_usec;
}

long long now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000LL + t.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    const char* report = std::getenv("BENCH_RUSAGE_FILE");
    if (argc < 2 || report == nullptr) {
        std::fputs("usage: BENCH_RUSAGE_FILE=FILE bench_child PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ::signal(sig, pass_on);
    }
    const long long start = now_us();
    child = fork();
    if (child == 0) {
        if (const char* preload = std::getenv("BENCH_PRELOAD")) {
            setenv("LD_PRELOAD", preload, 1);
        }
        execv(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    const long long wall = now_us() - start;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    if (std::FILE* out = std::fopen(report, "w")) {
        // CPU µs, wall µs, peak RSS KiB, this wrapper's own CPU µs
        std::fprintf(out, "%lld %lld %ld %lld\n", micros(usage.ru_utime) + micros(usage.ru_stime),
                     wall, usage.ru_maxrss, micros(self.ru_utime) + micros(self.ru_stime));
        std::fclose(out);
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
