#include "run/virtual_clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "run/say.h"

namespace {

// While the program runs: how long one wait lasts before its threads are looked at again.
constexpr std::chrono::microseconds glance{20};
constexpr std::chrono::nanoseconds no_wait{0};
// Bytes on their way through the pseudo-terminal arrive within microseconds; this long means
// they never will (the program's end of it has gone).
constexpr std::chrono::seconds longest_hand_over{2};
constexpr std::chrono::microseconds hand_over_poll{20};
// A program that has not settled for this long of wall time spins, or waits on a real timeout:
// robotsim says so once, and goes on waiting.
constexpr std::chrono::seconds stuck_after{10};

// The whole of a small /proc file, read again from its start, or nothing.
bool read_small(int fd, char* buf, std::size_t size) {
    const ssize_t n = fd < 0 ? -1 : pread(fd, buf, size - 1, 0);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    return true;
}

// The third field of schedstat: how often the thread has been switched onto a processor. Its
// run time (the first) is not enough: a thread can run and block again before that grows.
bool read_switches(int schedstat, std::uint64_t* switches) {
    char text[128];
    return read_small(schedstat, text, sizeof text) &&
           std::sscanf(text, "%*u %*u %" SCNu64, switches) == 1;
}

bool read_state(int stat, char* state) {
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
    return true;
}

// Whether the thread has started a process of its own that is still there (not yet reaped): the
// clock cannot see what such a process does, so while one lives time does not move. A shell
// waiting for the program it started looks asleep while that program runs unseen.
bool read_has_children(int children) {
    char text[256];
    return read_small(children, text, sizeof text) && std::strspn(text, " \n") != std::strlen(text);
}

// Blocked in a way that only another thread, a byte, a signal or this clock ends, or gone.
// Not D: a thread in an uninterruptible wait (a page coming in, a lock of the kernel's) goes on
// by itself.
bool blocked(char state) {
    return state == 'S' || state == 'Z' || state == 'X';
}

int queued_bytes(int fd) {
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

virtual_clock::virtual_clock(sim_clock& time, wire_link& wire, run_output& out)
    : time_(time), wire_(wire), out_(out) {
    time_.go_virtual();
}

virtual_clock::~virtual_clock() {
    for (const sleeper& s : sleepers_) {
        close(s.fd);
    }
    for (const auto& [tid, files] : files_) {
        files.close_all();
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
    std::optional<double> next;
    for (const sleeper& s : sleepers_) {
        if (s.asleep) {
            next = std::min(next.value_or(s.due), s.due);
        }
    }
    return next;
}

void virtual_clock::on_ready(int fd) {
    if (fd == listener_) {
        for (int c;
             (c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            sleepers_.push_back(sleeper{c, 0, false, 0, std::nullopt});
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
            // For so long from now: a thread that waited on a lock cannot know the time.
            s.tid = m.tid;
            s.asleep = true;
            s.woken_at.reset();
            s.due = time_.now() + static_cast<double>(m.us) / 1e6;
        } else if (m.what == run_clock::kind::stop) {
            answer(s, run_clock::kind::stopped);
        } else if (m.what == run_clock::kind::exiting) {
            program_ending_ = true;
        }
    }
}

void virtual_clock::answer(sleeper& s, run_clock::kind what) {
    std::uint64_t switches = 0;
    read_switches(files_of(s.tid).schedstat, &switches);
    s.asleep = false;
    s.woken_at = switches;
    const run_clock::message m{what, 0, 0};
    if (send(s.fd, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) {
        s.woken_at.reset();  // the thread has gone
    }
}

bool virtual_clock::step(event_loop& loop) {
    const int ready = loop.serve(glance);
    if (ready != 0) {
        return ready > 0;
    }
    if (!program_ending_ && !settled(loop)) {
        tell_if_stuck();
        return true;
    }
    unsettled_since_.reset();
    if (!program_ending_) {
        loop.run_ahead(loop.next_deadline().value_or(std::numeric_limits<double>::infinity()));
        while (loop.running_ahead()) {
            if (loop.serve(glance) < 0) {
                return false;
            }
        }
        if (const auto next = loop.next_deadline()) {
            move_to(loop, *next);
            return true;
        }
    }
    // Nothing is due, or the program is on its way out: only something from outside moves the
    // run on (input for the program, a signal, the program's end).
    return loop.serve(std::nullopt) >= 0;
}

bool virtual_clock::settled(event_loop& loop) {
    if (!scan(&first_scan_) || !quiet(first_scan_) || !bytes_arrived()) {
        return false;
    }
    // A message, a line of output or a byte in between, and it is not.
    const int ready = loop.serve(no_wait);
    return ready == 0 && scan(&second_scan_) && second_scan_ == first_scan_;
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
    for (const task& t : first_scan_) {
        if (!blocked(t.state) || t.has_children) {
            running += ' ';
            running += std::to_string(t.tid);
            running += " (";
            running += t.state;
            running += t.has_children ? ", a child process of its own)" : ")";
        }
    }
    say("the program has not settled for " + std::to_string(stuck_after.count()) +
        " s; its time stands still" +
        (running.empty() ? std::string(" (bytes or a woken thread awaited)")
                         : ": threads not blocked:" + running));
}

bool virtual_clock::scan(std::vector<task>* tasks) const {
    tasks->clear();
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/task", program_);
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        const pid_t tid = std::atoi(entry->d_name);
        task t{tid, '?', 0, false};
        if (tid <= 0) {
            continue;
        }
        const thread_files& files = files_of(tid);
        if (read_state(files.stat, &t.state) && read_switches(files.schedstat, &t.switches)) {
            t.has_children = read_has_children(files.children);
            tasks->push_back(t);
        } else {
            t.state = 'X';  // gone between the listing and the read
            tasks->push_back(t);
        }
    }
    closedir(dir);
    std::sort(tasks->begin(), tasks->end(),
              [](const task& a, const task& b) { return a.tid < b.tid; });
    forget_gone(*tasks);
    return true;
}

void virtual_clock::thread_files::close_all() const {
    for (const int fd : {stat, schedstat, children}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

const virtual_clock::thread_files& virtual_clock::files_of(pid_t tid) const {
    thread_files& files = files_[tid];
    const auto open_file = [this, tid](int* fd, const char* name) {
        if (*fd < 0) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", program_, tid, name);
            *fd = ::open(path, O_RDONLY | O_CLOEXEC);
        }
    };
    open_file(&files.stat, "stat");
    open_file(&files.schedstat, "schedstat");
    open_file(&files.children, "children");
    return files;
}

// A thread no longer listed has ended: its files go (its id may come again for another).
void virtual_clock::forget_gone(const std::vector<task>& tasks) const {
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
}

bool virtual_clock::quiet(const std::vector<task>& tasks) {
    for (const task& t : tasks) {
        if (!blocked(t.state) || t.has_children) {
            return false;
        }
        if (t.tid == program_ && t.state != 'S') {
            program_ending_ = true;  // its main thread has ended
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

void virtual_clock::move_to(event_loop& loop, double t) {
    const wire_link::flow before = wire_.counts();
    const int queued = queued_bytes(before.slave);
    time_.move_to(std::max(t, time_.now()));
    loop.serve(no_wait);  // every part acts on what is due now
    const wire_link::flow after = wire_.counts();
    if (after.open) {
        await_hand_over(queued + static_cast<int>(after.to_program - before.to_program));
    }
    wake_first_due();
}

// Bytes written to the pseudo-terminal's master reach the program's end later, from a work item
// of the kernel: the program would find its reply missing if woken before.
void virtual_clock::await_hand_over(int expected) {
    const auto give_up = std::chrono::steady_clock::now() + longest_hand_over;
    while (queued_bytes(wire_.counts().slave) < expected) {
        if (std::chrono::steady_clock::now() > give_up) {
            out_.note(time_.now(), "bytes for the program still on their way after 2 s");
            return;
        }
        std::this_thread::sleep_for(hand_over_poll);
    }
}

void virtual_clock::wake_first_due() {
    sleeper* first = nullptr;
    for (sleeper& s : sleepers_) {
        if (s.asleep && s.due <= time_.now() && (first == nullptr || s.tid < first->tid)) {
            first = &s;
        }
    }
    if (first != nullptr) {
        answer(*first, run_clock::kind::wake);
    }
}

void virtual_clock::read_rest() {
    const auto give_up = std::chrono::steady_clock::now() + longest_hand_over;
    wire_.read_rest();
    while (!bytes_arrived() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(hand_over_poll);
        wire_.read_rest();
    }
}
