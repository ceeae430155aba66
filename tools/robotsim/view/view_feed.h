// The page's live feed: messages that robotsim's loop publishes, fanned out to every open event
// stream. Publishing never waits on a reader: each stream has a queue of its own, bounded in
// bytes, and a reader that falls that far behind is cut off (a browser reconnects by itself and
// starts afresh). Retained messages, the latest few of each topic, are replayed to a stream when
// it opens, in the order they were published, so that a page opened late shows the run so far.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class view_feed {
    struct core;

  public:
    using message = std::shared_ptr<const std::string>;

    struct limits {
        std::size_t queue_bytes = std::size_t{4} << 20;  // unsent bytes a stream may fall behind
        std::size_t streams = 4;                         // open at once
    };

    class stream {
      public:
        stream(const stream&) = delete;
        stream& operator=(const stream&) = delete;
        ~stream();

        // Readable while messages wait or once the stream is cut off, so that its reader can
        // wait on it beside the browser's socket.
        int ready_fd() const;
        // The messages published since the last call, waiting up to `wait` for the first:
        // empty after a quiet wait, nothing once the stream is cut off or the feed closed.
        std::optional<std::vector<message>> next(std::chrono::milliseconds wait);

      private:
        friend class view_feed;
        struct state;
        stream(std::shared_ptr<core> core, std::shared_ptr<state> state)
            : core_(std::move(core)), state_(std::move(state)) {}
        std::shared_ptr<core> core_;
        std::shared_ptr<state> state_;
    };

    view_feed() : view_feed(limits{}) {}
    explicit view_feed(limits limits);
    view_feed(const view_feed&) = delete;
    view_feed& operator=(const view_feed&) = delete;
    ~view_feed();

    // Sends `text` to every open stream and keeps the latest `retain` messages of `topic` for
    // streams opened later (0: none).
    void publish(std::string_view topic, std::string text, std::size_t retain);
    // Nothing when as many streams are open as allowed, or the feed is closed.
    std::unique_ptr<stream> open();
    // Ends every stream at once; later opens fail.
    void close();
    std::size_t open_streams() const;

  private:
    std::shared_ptr<core> core_;
};

// One Server-Sent Event: each line of `data` on a data field of its own.
std::string sse_event(std::string_view name, std::string_view data);
// `text` as a JSON string, quoted; bytes below 0x20 as \u escapes, everything else unchanged.
std::string json_string(std::string_view text);
