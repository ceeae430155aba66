#include "run/virtual_clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>

#include "run/say.h"
#include "run/thread_wait.h"

namespace {

constexpr double ticks_per_second = 1e9;
constexpr std::int64_t ticks_per_us = 1000;
// While the program runs: how long one wait lasts before its threads are looked at again.
constexpr std::chrono::microseconds glance{20};
// After a wake: the woken thread's next message comes within tens of microseconds, and the
// program is settled as soon as it is there. A thread that blocks without one (on a lock) is
// seen so at the next peek at its state. After a move that woke nobody the clock looks again at
// once.
constexpr std::chrono::microseconds after_wake{500};
constexpr std::chrono::microseconds watch_without_sleeping{30};
constexpr std::chrono::nanoseconds peek_every{25'000};
constexpr std::chrono::nanoseconds no_wait{0};
// Bytes on their way through the pseudo-terminal arrive within microseconds, watched without a
// sleep at first; this long means they never will (the program's end of it has gone).
constexpr std::chrono::seconds longest_hand_over{2};
constexpr std::chrono::microseconds hand_over_spin{10};
constexpr std::chrono::microseconds hand_over_poll{2};
// A program that has not settled for this long of wall time, or a run that waits this long on
// something from outside: robotsim names what it waits on, once, and goes on waiting.
constexpr std::chrono::seconds stuck_after{10};
// A thread that has run this long on a processor while the run's time stood still, without
// being seen blocked, waits by watching the time: no program of the robot computes for a second
// between two waits.
constexpr std::uint64_t busy_after_ns = 1'000'000'000;
// Wakes at one moment of the run's time before robotsim takes them for a loop of 0 us sleeps
// that waits for a later moment, which never comes.
constexpr int most_wakes_at_one_moment = 100'000;

// The whole of a small /proc file, read again from its start, or nothing.
bool read_small(int fd, char* buf, std::size_t size) {
    const ssize_t n = fd < 0 ? -1 : pread(fd, buf, size - 1, 0);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    return true;
}

// schedstat: the time on a processor, and (the third field) how often the thread has been
// switched onto one. Its run time is not enough to tell that it ran: a thread can run and block
// again before that grows.
bool read_schedstat(int schedstat, std::uint64_t* runtime_ns, std::uint64_t* switches) {
    char text[128];
    return read_small(schedstat, text, sizeof text) &&
           std::sscanf(text, "%" SCNu64 " %*u %" SCNu64, runtime_ns, switches) == 2;
}

// stat: the thread's state, and how many threads its process has (every thread's stat tells).
bool read_stat(int stat, char* state, std::size_t* threads) {
    char text[512];
    if (!read_small(stat, text, sizeof text)) {
        return false;
    }
    // The name in parentheses may hold anything, spaces and parentheses too.
    const char* name_end = std::strrchr(text, ')');
    if (name_end == nullptr || name_end[1] != ' ' || name_end[2] == '\0') {
        return false;
    }
    *state = name_end[2];
    // From the state on to the count of threads: ppid, pgrp, ... nice, 16 fields.
    const char* field = name_end + 3;
    for (int skipped = 0; skipped < 16 && field != nullptr; ++skipped) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) {
        return false;
    }
    *threads = std::strtoul(field + 1, nullptr, 10);
    return true;
}

// Blocked in a way that only another thread, a byte, a signal or this clock ends, or gone. Not
// D: a thread in an uninterruptible wait (a page coming in, a disk write) goes on by itself.
bool blocked(char state) {
    return state == 's' || state == 'S' || state == 'Z' || state == 'X';
}

int queued_bytes(int fd) {
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

}  // namespace

virtual_clock::virtual_clock(sim_clock& time, wire_link& wire, run_output& out)
    : time_(time), wire_(wire), out_(out) {
    time_.go_virtual();
    if (std::FILE* f = std::fopen("/proc/sys/kernel/pid_max", "re")) {
        if (std::fscanf(f, "%ld", &pid_max_) != 1 || pid_max_ <= 0) {
            pid_max_ = std::numeric_limits<pid_t>::max();
        }
        std::fclose(f);
    }
    // The loop's short waits while the program runs end when asked, not up to 50 us later: each
    // of the run's wakes takes a few of them.
    prctl(PR_SET_TIMERSLACK, 1UL);
}

virtual_clock::~virtual_clock() {
    for (const sleeper& s : sleepers_) {
        close(s.fd);
    }
    for (const auto& [tid, files] : files_) {
        files.close_all();
    }
    for (const auto& [pid, process] : processes_) {
        closedir(process.dir);
    }
    if (listener_ >= 0) {
        close(listener_);
        unlink(socket_path_.c_str());
    }
    if (sent_ != nullptr) {
        munmap(sent_, sizeof *sent_);
        unlink(sent_path_.c_str());
    }
}

bool virtual_clock::open(const std::string& folder) {
    socket_path_ = folder + "/" + run_clock::socket_file;
    sent_path_ = folder + "/" + run_clock::sent_file;
    sockaddr_un address{};
    if (socket_path_.size() >= sizeof address.sun_path) {
        say("the clock's socket " + socket_path_ + " has too long a path (TMPDIR)");
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size());
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, SOMAXCONN) != 0) {
        say("cannot make the clock's socket: " + std::string(std::strerror(errno)));
        return false;
    }
    const int fd = ::open(sent_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    void* mapped = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, sizeof *sent_) == 0) {
        mapped = mmap(nullptr, sizeof *sent_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (mapped == MAP_FAILED) {
        say("cannot make the clock's byte count: " + std::string(std::strerror(error)));
        if (fd >= 0) {
            unlink(sent_path_.c_str());
        }
        return false;
    }
    sent_ = static_cast<std::uint64_t*>(mapped);
    return true;
}

void virtual_clock::watch(std::vector<int>* fds) const {
    fds->push_back(listener_);
    for (const sleeper& s : sleepers_) {
        fds->push_back(s.fd);
    }
}

std::optional<double> virtual_clock::deadline() const {
    std::optional<ticks> next;
    for (const sleeper& s : sleepers_) {
        if (s.asleep) {
            next = std::min(next.value_or(s.due), s.due);
        }
    }
    if (!next) {
        return std::nullopt;
    }
    return static_cast<double>(*next) / ticks_per_second;
}

// The run's time in ticks: the first tick at or after it, so that a sleep due at a moment of
// another source is due no earlier than that moment.
virtual_clock::ticks virtual_clock::now_ticks() const {
    const double now = time_.now();
    auto t = static_cast<ticks>(std::ceil(now * ticks_per_second));
    while (t > 0 && static_cast<double>(t - 1) / ticks_per_second >= now) {
        --t;
    }
    while (static_cast<double>(t) / ticks_per_second < now) {
        ++t;
    }
    return t;
}

void virtual_clock::on_ready(int fd) {
    if (fd == listener_) {
        for (int c;
             (c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            sleepers_.push_back(sleeper{c, 0, false, 0, 0, std::nullopt});
            take(sleepers_.back());
        }
        return;
    }
    const auto s = std::find_if(sleepers_.begin(), sleepers_.end(),
                                [fd](const sleeper& x) { return x.fd == fd; });
    if (s != sleepers_.end()) {
        take(*s);
    }
}

// Every message waiting on the connection; at its end (the thread has ended) the sleeper goes.
void virtual_clock::take(sleeper& s) {
    while (true) {
        run_clock::message m{};
        const ssize_t n = recv(s.fd, &m, sizeof m, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n != static_cast<ssize_t>(sizeof m)) {
            close(s.fd);
            const int fd = s.fd;
            std::erase_if(sleepers_, [fd](const sleeper& x) { return x.fd == fd; });
            return;
        }
        if (m.what == run_clock::kind::sleep) {
            // For so long from now: a thread that waited on a lock cannot know the time. Its
            // message says it has run since it was woken.
            s.tid = m.tid;
            s.asleep = true;
            s.in_its_wait = false;
            s.woken_at.reset();
            s.due = now_ticks() + static_cast<ticks>(m.us) * ticks_per_us;
            s.taken_in = turn_;
            // It has run: it may have started a process, which the next look must follow.
            if (const auto files = files_.find(s.tid); files != files_.end()) {
                files->second.children_read_at.reset();
            }
        } else if (m.what == run_clock::kind::stop) {
            answer(s, run_clock::kind::stopped);
        } else if (m.what == run_clock::kind::exiting) {
            program_ending_ = true;
        }
    }
}

void virtual_clock::answer(sleeper& s, run_clock::kind what) {
    std::uint64_t runtime_ns = 0;
    std::uint64_t switches = 0;
    const auto files = files_.find(s.tid);
    if (files != files_.end()) {
        read_schedstat(files->second.schedstat, &runtime_ns, &switches);
        // Asleep on the clock until now: what it runs from here on is a stretch of its own, not
        // added to what it ran before this sleep, however long ago a look last read it.
        files->second.runtime_ns = runtime_ns;
        files->second.runtime_at_block_ns = runtime_ns;
    }
    s.asleep = false;
    s.woken_at = switches;
    const run_clock::message m{what, 0, 0};
    if (send(s.fd, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) {
        s.woken_at.reset();  // the thread has gone
    }
}

virtual_clock::sleeper* virtual_clock::asleep(pid_t tid) {
    for (sleeper& s : sleepers_) {
        if (s.asleep && s.tid == tid) {
            return &s;
        }
    }
    return nullptr;
}

bool virtual_clock::step(event_loop& loop) {
    if (next_wait_ == after_wake) {
        await_woken();
        next_wait_ = no_wait;
    }
    if (loop.serve(next_wait_) < 0) {
        return false;
    }
    next_wait_ = glance;
    if (ended_->has_value()) {
        return true;
    }
    if (program_ending_) {
        // Only the program's end moves the run on now.
        return loop.serve(std::nullopt) >= 0;
    }
    if (!settled(loop)) {
        if (!refused_) {
            tell_if_stuck();
        }
        return true;
    }
    unsettled_since_.reset();
    for (auto& [tid, files] : files_) {
        files.runtime_at_settle_ns = files.runtime_ns;
    }
    // One move per settled look, even when the move woke nobody: a thread that /proc showed
    // blocked may have been woken from outside the clock (a child's end, a pipe) without having
    // run yet, and a run of moves on that one look would carry the program's time past moments
    // it never saw.
    loop.run_ahead(loop.next_deadline().value_or(std::numeric_limits<double>::infinity()));
    if (!await_run_ahead(loop)) {
        return false;
    }
    const auto next = loop.next_deadline();
    if (!next) {
        return wait_for_outside(loop);
    }
    move_to(loop, *next);
    return true;
}

// After a wake, until the woken thread's next message: the clock's own sockets alone are watched.
// Bytes and lines the thread writes on its way are served once it has said that it waits: a
// wait of the loop would make each of them wake robotsim while the thread still runs. The
// message mostly comes within tens of microseconds, so robotsim first watches without sleeping,
// and then sleeps between looks: the woken thread may be waiting for robotsim's processor. A
// thread that blocks without a message (on a lock, on its input) is seen so at a peek at its
// state.
void virtual_clock::await_woken() {
    clock_fds_.clear();
    clock_fds_.push_back({listener_, POLLIN, 0});
    for (const sleeper& s : sleepers_) {
        clock_fds_.push_back({s.fd, POLLIN, 0});
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto waited = std::chrono::nanoseconds(0); waited < after_wake;
         waited = std::chrono::steady_clock::now() - start) {
        const auto wait = waited < watch_without_sleeping ? no_wait : peek_every;
        const timespec timeout{0, static_cast<long>(wait.count())};
        if (ppoll(clock_fds_.data(), clock_fds_.size(), &timeout, nullptr) != 0 ||
            (wait > no_wait && woken_has_blocked())) {
            return;
        }
    }
}

// The thread woken last has run and is blocked again, or has gone.
bool virtual_clock::woken_has_blocked() {
    const auto files = files_.find(woken_);
    const auto s = std::find_if(sleepers_.begin(), sleepers_.end(),
                                [this](const sleeper& x) { return x.tid == woken_; });
    if (files == files_.end() || s == sleepers_.end() || !s->woken_at) {
        return true;
    }
    char state = '?';
    std::size_t threads = 0;
    std::uint64_t runtime_ns = 0;
    std::uint64_t switches = 0;
    if (!read_stat(files->second.stat, &state, &threads) ||
        !read_schedstat(files->second.schedstat, &runtime_ns, &switches)) {
        return true;
    }
    return blocked(state) && switches > *s->woken_at;
}

// A source that runs by itself (the emulated board) says where it stopped on a descriptor of
// its own; nothing else can come meanwhile but a signal. A board that says nothing for long is
// named, and waited for still.
bool virtual_clock::await_run_ahead(event_loop& loop) {
    bool told = false;
    while (loop.running_ahead() && !ended_->has_value()) {
        const int ready = loop.serve(told ? std::nullopt : std::optional(stuck_after));
        if (ready < 0) {
            return false;
        }
        if (ready == 0 && !told) {
            told = true;
            say("a part of the run that runs by itself (the emulated board) has not said for " +
                std::to_string(stuck_after.count()) + " s where it stopped");
        }
    }
    return true;
}

// Nothing is due: only something from outside moves the run on (input for the program, a
// signal, its end). robotsim waits for it as in real time, and after a while names what the
// program waits on: it may be something that nobody will ever bring.
bool virtual_clock::wait_for_outside(event_loop& loop) {
    if (told_waiting_) {
        return loop.serve(std::nullopt) >= 0;
    }
    const int ready = loop.serve(stuck_after);
    if (ready == 0) {
        told_waiting_ = true;
        tell_what_the_program_waits_on();
    }
    return ready >= 0;
}

bool virtual_clock::settled(event_loop& loop) {
    // This look pairs with the latest one: whatever robotsim has passed on since (a wake, a stop's
    // answer, input, a signal, a line read from a full pipe) made the thread it wakes runnable
    // before robotsim's call returned, so this look sees it running, or its count of switches
    // grown; and a thread woken from here that has sent its next sleep has done all it did
    // before that message. Bytes for the program are the exception until they have been handed
    // over: they reach its end of the pseudo-terminal from a work item of the kernel, which wakes
    // their readers before `FIONREAD` can count them (it waits for the terminal's lock that the
    // work item holds meanwhile). Bytes not seen there, or a cable pulled, and two fresh looks
    // must agree.
    const wire_link::flow flow = wire_.counts();
    const bool pairs = flow.open && flow.to_program == handed_over_;
    std::swap(last_look_, look_);
    if (!scan(&look_)) {
        look_.clear();
        return false;
    }
    if (!quiet(look_)) {
        refuse_busy_threads(look_);
        return false;
    }
    if (!bytes_arrived()) {
        return false;
    }
    // A message, a line of output or a byte in between, and it is not. (A thread that said it is
    // exiting before it went into a wait of its own has said so before that look.)
    if (loop.serve(no_wait) != 0) {
        return false;
    }
    refuse_timed_waits(look_);
    if (refused_) {
        return false;
    }
    if (pairs && look_ == last_look_) {
        return true;
    }
    std::swap(last_look_, look_);
    if (!scan(&look_)) {
        look_.clear();
        return false;
    }
    return look_ == last_look_;
}

void virtual_clock::refuse(const std::string& why) {
    refused_ = true;
    say(why + ": robotsim cannot keep such a wait on its clock, and ends the run");
    out_.note(time_.now(), "the program waits outside the run's clock; the run is ended");
}

// A thread blocked in a wait that ends by itself after real time: the run's time would not pass
// meanwhile, so whatever the program does after it would be at a wrong moment.
void virtual_clock::refuse_timed_waits(const std::vector<task>& tasks) {
    for (const task& t : tasks) {
        if (t.state != 'S') {
            continue;
        }
        thread_files& files = files_of(t.pid, t.tid);
        if (files.wait_read_at == files.runtime_ns) {
            continue;
        }
        files.wait_read_at = files.runtime_ns;
        const thread_wait wait = wait_of(t.pid, t.tid);
        if (wait.timed && !wait.sanitizer) {
            refuse("thread " + describe(t) + " waits in " + wait.what +
                   ", outside the run's clock (sleep with the platform's sleep)");
            return;
        }
    }
}

void virtual_clock::refuse_busy_threads(const std::vector<task>& tasks) {
    for (const task& t : tasks) {
        const thread_files& files = files_of(t.pid, t.tid);
        const std::uint64_t since = std::max(files.runtime_at_settle_ns, files.runtime_at_block_ns);
        if (files.runtime_ns - std::min(files.runtime_ns, since) > busy_after_ns) {
            refuse("thread " + describe(t) + " has run " +
                   seconds_text(static_cast<double>(busy_after_ns) / 1e9) +
                   " on a processor without waiting while the run's time stood still: it waits "
                   "by watching the time (a busy loop on clock_gettime)");
            return;
        }
    }
}

std::string virtual_clock::describe(const task& t) const {
    std::string text = std::to_string(t.tid) + " (" + thread_name(t.pid, t.tid);
    if (t.pid != program_) {
        text += ", of the program's child process " + std::to_string(t.pid);
    }
    return text + ")";
}

void virtual_clock::tell_if_stuck() {
    const auto now = std::chrono::steady_clock::now();
    if (!unsettled_since_) {
        unsettled_since_ = now;
    }
    if (told_stuck_ || now - *unsettled_since_ < stuck_after) {
        return;
    }
    told_stuck_ = true;
    std::string running;
    for (const task& t : look_) {
        if (!blocked(t.state)) {
            running +=
                "; " + describe(t) + " in state " + t.state + ", " + wait_of(t.pid, t.tid).what;
        }
    }
    say("the program has not settled for " + std::to_string(stuck_after.count()) +
        " s; its time stands still" +
        (running.empty() ? std::string(" (bytes or a woken thread awaited)")
                         : ": threads not blocked: " + running.substr(2)));
}

void virtual_clock::tell_what_the_program_waits_on() {
    std::string waits;
    for (const task& t : look_) {
        if (t.state == 'S') {
            waits += "; " + describe(t) + " in " + wait_of(t.pid, t.tid).what;
        }
    }
    say("nothing has been due for " + std::to_string(stuck_after.count()) +
        " s, and the program waits on what robotsim does not bring" +
        (waits.empty() ? std::string() : ": " + waits.substr(2)));
}

bool virtual_clock::scan(std::vector<task>* tasks) {
    tasks->clear();
    std::vector<pid_t> pids{program_};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const pid_t pid = pids[i];
        process_threads& process = processes_[pid];
        const std::size_t first = tasks->size();
        // The threads as last listed, while a thread read afresh counts as many and none has
        // gone; listed again otherwise. A thread made after the reads was made by one that ran
        // since the latest look, which this look then does not match.
        const bool fresh = process.dir == nullptr;
        if (fresh && !list_threads(pid, process)) {
            processes_.erase(pid);
            if (pid == program_) {
                return false;
            }
            continue;
        }
        if (!read_threads(pid, process.tids, tasks) && !fresh) {
            tasks->resize(first);
            list_threads(pid, process);  // its folder is open: listed afresh
            read_threads(pid, process.tids, tasks);
        }
        for (std::size_t k = first; k < tasks->size(); ++k) {
            const thread_files& files = files_of(pid, (*tasks)[k].tid);
            pids.insert(pids.end(), files.child_pids.begin(), files.child_pids.end());
        }
    }
    forget_gone(*tasks);
    return true;
}

// The process's threads as its folder lists them now; false when it has gone.
bool virtual_clock::list_threads(pid_t pid, process_threads& process) {
    if (process.dir == nullptr) {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%d/task", pid);
        process.dir = opendir(path);
        if (process.dir == nullptr) {
            return false;
        }
    } else {
        rewinddir(process.dir);
    }
    process.tids.clear();
    while (const dirent* entry = readdir(process.dir)) {
        if (const pid_t tid = std::atoi(entry->d_name); tid > 0) {
            process.tids.push_back(tid);
        }
    }
    return true;
}

// Each of the threads as /proc shows it now. True when the list is still the process's: at
// least one thread read, each telling as many threads as listed, and none gone.
bool virtual_clock::read_threads(pid_t pid, const std::vector<pid_t>& tids,
                                 std::vector<task>* tasks) {
    bool stands = true;
    bool counted = false;
    for (const pid_t tid : tids) {
        thread_files& files = files_of(pid, tid);
        sleeper* const sleeping = asleep(tid);
        if (sleeping != nullptr && sleeping->in_its_wait) {
            tasks->push_back(task{pid, tid, 's', 0});
            if (!files.children_read_at) {
                read_children(files);
            }
            continue;
        }
        task t{pid, tid, '?', 0};
        std::size_t threads = 0;
        if (!read_stat(files.stat, &t.state, &threads) ||
            !read_schedstat(files.schedstat, &files.runtime_ns, &t.switches)) {
            t.state = 'X';  // gone since the listing
            stands = false;
        } else {
            counted = true;
            stands = stands && threads == tids.size();
            if (t.state == 'S') {
                files.runtime_at_block_ns = files.runtime_ns;
            }
            if (t.state == 'S' && sleeping != nullptr) {
                sleeping->in_its_wait = true;
                t = task{pid, tid, 's', 0};
            }
        }
        if (t.state != 'X' && files.children_read_at != files.runtime_ns) {
            read_children(files);
        }
        tasks->push_back(t);
    }
    return stands && counted;
}

// The processes the thread has started and not yet reaped: the clock follows their threads as
// the program's own, so that a child blocked on a pipe is blocked and one that runs is seen.
void virtual_clock::read_children(thread_files& files) {
    char text[256];
    files.children_read_at = files.runtime_ns;
    files.child_pids.clear();
    if (!read_small(files.children, text, sizeof text)) {
        return;
    }
    for (char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long pid = std::strtol(p, &end, 10);
        if (end == p) {
            break;
        }
        files.child_pids.push_back(static_cast<pid_t>(pid));
        p = end;
    }
}

void virtual_clock::thread_files::close_all() const {
    for (const int fd : {stat, schedstat, children}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

virtual_clock::thread_files& virtual_clock::files_of(pid_t pid, pid_t tid) {
    const auto [it, made] = files_.try_emplace(tid);
    thread_files& files = it->second;
    if (!made) {
        return files;
    }
    files.pid = pid;
    const auto open_file = [pid, tid](int* fd, const char* name) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", pid, tid, name);
        *fd = ::open(path, O_RDONLY | O_CLOEXEC);
    };
    open_file(&files.stat, "stat");
    open_file(&files.schedstat, "schedstat");
    open_file(&files.children, "children");
    return files;
}

// A thread no longer listed has ended: its files go (its id may come again for another), and a
// process without threads its folder.
void virtual_clock::forget_gone(const std::vector<task>& tasks) {
    for (auto it = files_.begin(); it != files_.end();) {
        const bool listed = std::any_of(tasks.begin(), tasks.end(), [&it](const task& t) {
            return t.tid == it->first && t.state != 'X';
        });
        if (listed) {
            ++it;
            continue;
        }
        it->second.close_all();
        it = files_.erase(it);
    }
    for (auto it = processes_.begin(); it != processes_.end();) {
        const pid_t pid = it->first;
        const bool listed =
            std::any_of(tasks.begin(), tasks.end(), [pid](const task& t) { return t.pid == pid; });
        if (listed || pid == program_) {
            ++it;
            continue;
        }
        closedir(it->second.dir);
        it = processes_.erase(it);
    }
}

bool virtual_clock::quiet(const std::vector<task>& tasks) {
    for (const task& t : tasks) {
        if (!blocked(t.state)) {
            return false;
        }
    }
    for (sleeper& s : sleepers_) {
        if (!s.woken_at) {
            continue;
        }
        const auto t = std::find_if(tasks.begin(), tasks.end(),
                                    [&s](const task& x) { return x.tid == s.tid; });
        if (t != tasks.end() && t->state != 'X' && t->switches <= *s.woken_at) {
            return false;
        }
        s.woken_at.reset();
    }
    return true;
}

bool virtual_clock::bytes_arrived() const {
    const wire_link::flow flow = wire_.counts();
    return !flow.open || run_clock::sent_count(*sent_).load() <= flow.from_program;
}

// The run's time to `t`: every part acts on what is due then, the bytes sent to the program reach
// it, and the first sleeper due is woken.
void virtual_clock::move_to(event_loop& loop, double t) {
    const wire_link::flow before = wire_.counts();
    const int queued = queued_bytes(before.slave);
    time_.move_to(std::max(t, time_.now()));
    loop.serve(no_wait);  // every part acts on what is due now
    const wire_link::flow after = wire_.counts();
    if (after.open &&
        await_hand_over(queued + static_cast<int>(after.to_program - before.to_program))) {
        handed_over_ = after.to_program;
    }
    if (!wake_first_due()) {
        // Nothing of the program will come by itself: whether the bytes sent or what was ready
        // woke a thread, the next look can tell at once.
        next_wait_ = no_wait;
    }
}

// Bytes written to the pseudo-terminal's master reach the program's end later, from a work item
// of the kernel: the program would find its reply missing if woken before. False when they have
// not come.
bool virtual_clock::await_hand_over(int expected) {
    const int slave = wire_.counts().slave;
    const auto start = std::chrono::steady_clock::now();
    for (int queued = queued_bytes(slave); queued < expected; queued = queued_bytes(slave)) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > longest_hand_over) {
            out_.note(time_.now(), "bytes for the program still on their way after 2 s");
            return false;
        }
        if (waited > hand_over_spin) {
            // With none of them in yet, the first to come wakes a poll; a short sleep costs
            // as much processor time as the poll's wait and comes back no sooner.
            pollfd in{slave, POLLIN, 0};
            if (queued > 0 || poll(&in, 1, 1) < 0) {
                std::this_thread::sleep_for(hand_over_poll);
            }
        }
    }
    return true;
}

// How many thread ids were given out from the program's start to the thread's: ids are given
// out in turn, and start again from the lowest once they reach pid_max. A listing of
// /proc/PID/task cannot tell the order instead: while a thread ends it may leave out another.
long virtual_clock::made_after_program(pid_t tid) const {
    return ((static_cast<long>(tid) - program_) % pid_max_ + pid_max_) % pid_max_;
}

// Of the sleepers due, the one due first; of those due together, the one that went to sleep in
// an earlier turn (a sleep of 0 us lets everything else due at that moment go first); of those,
// the thread made first. Not by the lowest thread id: ids wrap.
bool virtual_clock::wake_first_due() {
    const ticks now = now_ticks();
    const auto key = [this](const sleeper& s) {
        return std::tuple(s.due, s.taken_in, made_after_program(s.tid));
    };
    sleeper* first = nullptr;
    for (sleeper& s : sleepers_) {
        if (s.asleep && s.due <= now && (first == nullptr || key(s) < key(*first))) {
            first = &s;
        }
    }
    if (first == nullptr) {
        return false;
    }
    if (now != wakes_at_) {
        wakes_at_ = now;
        wakes_here_ = 0;
    }
    if (++wakes_here_ > most_wakes_at_one_moment) {
        refuse("the program has been woken " + std::to_string(most_wakes_at_one_moment) +
               " times at " + seconds_text(time_.now()) +
               " while nothing else came due: a loop of 0 us sleeps that waits for a later "
               "moment never lets it come");
        return true;
    }
    ++turn_;
    next_wait_ = after_wake;
    woken_ = first->tid;
    answer(*first, run_clock::kind::wake);
    return true;
}

void virtual_clock::read_rest() {
    const auto give_up = std::chrono::steady_clock::now() + longest_hand_over;
    wire_.read_rest();
    while (!bytes_arrived() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(hand_over_poll);
        wire_.read_rest();
    }
}
