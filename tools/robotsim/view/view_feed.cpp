/*
 * Hands each published message to the queue of every stream not cut off, and wakes the readers
 * through an eventfd per stream. One mutex in the core guards the queues, the stream list and the
 * retained messages; feed and streams share the core, so a stream may outlive its feed. A stream
 * starts in open() with the retained messages, is drained by next(), and once cut off, by falling
 * behind or by close(), never recovers. sse_event() and json_string() only format text and touch
 * none of this.
 */
#include "view/view_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

struct view_feed::stream::state {
    state() : ready(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() {
        if (ready >= 0) {
            ::close(ready);
        }
    }

    // With the feed's mutex held: the reader is to look.
    void wake() const {
        const std::uint64_t one = 1;
        // Writes add up in the eventfd's counter, so several wakes are cleared by the single read
        // in next().
        [[maybe_unused]] const ssize_t n = write(ready, &one, sizeof one);
    }

    std::deque<message> queue;
    // Counts only messages published since the stream opened or was last drained, not the replay.
    std::size_t queued_bytes = 0;
    bool cut_off = false;
    int ready;  // an eventfd, readable while the queue holds something or the stream is cut off
};

struct view_feed::core {
    explicit core(limits l) : bounds(l) {}

    const limits bounds;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<stream::state>> streams;
    // The number beside each message is its place in the publishing order across all topics.
    std::map<std::string, std::deque<std::pair<std::uint64_t, message>>, std::less<>> retained;
    std::uint64_t published = 0;
    bool closed = false;
};

view_feed::view_feed(limits limits) : core_(std::make_shared<core>(limits)) {}

view_feed::~view_feed() {
    close();
}

void view_feed::publish(std::string_view topic, std::string text, std::size_t retain) {
    // Built before the lock is taken; the retained list and the queues then share this one string.
    const message shared = std::make_shared<const std::string>(std::move(text));
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) {
            return;
        }
        const std::uint64_t seq = ++core_->published;
        if (retain > 0) {
            auto& kept = core_->retained.try_emplace(std::string(topic)).first->second;
            kept.emplace_back(seq, shared);
            while (kept.size() > retain) {
                kept.pop_front();
            }
        }
        for (const auto& s : core_->streams) {
            // A stream that was cut off stays listed until its reader destroys it, and takes a
            // place until then.
            if (s->cut_off) {
                continue;
            }
            // With a bound of 4194304 bytes, 4000000 queued and 200000 more make 4200000, so the
            // stream is cut off; an exact fit is still queued. A message larger than the bound
            // cuts off even an empty stream.
            if (s->queued_bytes + shared->size() > core_->bounds.queue_bytes) {
                s->cut_off = true;  // too far behind: it starts afresh when it reconnects
                s->queue.clear();
                s->queued_bytes = 0;
            } else {
                s->queue.push_back(shared);
                s->queued_bytes += shared->size();
            }
            s->wake();
        }
    }
}

std::unique_ptr<view_feed::stream> view_feed::open() {
    auto fresh = std::make_shared<stream::state>();
    std::lock_guard lock(core_->mutex);
    if (fresh->ready < 0 || core_->closed || core_->streams.size() >= core_->bounds.streams) {
        return nullptr;
    }
    // The replay is bounded by what is retained, so it does not count against the queue.
    std::vector<std::pair<std::uint64_t, message>> replay;
    for (const auto& [topic, kept] : core_->retained) {
        replay.insert(replay.end(), kept.begin(), kept.end());
    }
    // The map yields topic by topic: frames 3 and 5, then hello 1, are sorted back to 1, 3, 5.
    std::sort(replay.begin(), replay.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [seq, m] : replay) {
        fresh->queue.push_back(std::move(m));
    }
    if (!fresh->queue.empty()) {
        fresh->wake();
    }
    // Under the same lock as the replay, so no message published meanwhile is missed or sent
    // twice.
    core_->streams.push_back(fresh);
    return std::unique_ptr<stream>(new stream(core_, std::move(fresh)));
}

void view_feed::close() {
    {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
        for (const auto& s : core_->streams) {
            // Messages still queued are not delivered, as next() looks at this flag first.
            s->cut_off = true;
            s->wake();
        }
    }
}

std::size_t view_feed::open_streams() const {
    std::lock_guard lock(core_->mutex);
    return core_->streams.size();
}

view_feed::stream::~stream() {
    std::lock_guard lock(core_->mutex);
    std::erase(core_->streams, state_);
}

int view_feed::stream::ready_fd() const {
    return state_->ready;
}

std::optional<std::vector<view_feed::message>> view_feed::stream::next(
    std::chrono::milliseconds wait) {
    // Waits without the mutex, so that publish() is not held up by an idle reader.
    pollfd p{state_->ready, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(core_->mutex);
    std::uint64_t count = 0;
    // Reset under the lock that also empties the queue, so a wake for a later message cannot be
    // lost. After a quiet wait the read fails and the queue is empty.
    [[maybe_unused]] const ssize_t n = read(state_->ready, &count, sizeof count);
    if (state_->cut_off) {
        state_->wake();  // and stays so for the next look
        return std::nullopt;
    }
    std::vector<message> out(std::make_move_iterator(state_->queue.begin()),
                             std::make_move_iterator(state_->queue.end()));
    state_->queue.clear();
    state_->queued_bytes = 0;
    return out;
}

std::string sse_event(std::string_view name, std::string_view data) {
    std::string out = "event: ";
    out += name;
    out += '\n';
    // "a\nb" becomes two data lines, which the browser joins again with a newline; empty data
    // still gives one empty data line. The blank line at the end completes the event.
    while (true) {
        const std::size_t end = data.find('\n');
        out += "data: ";
        out += data.substr(0, end);
        out += '\n';
        if (end == std::string_view::npos) {
            break;
        }
        data.remove_prefix(end + 1);
    }
    return out + '\n';
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and wrongly count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}
