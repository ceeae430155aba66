// Cooperative cancellation of a worker thread. A thread that runs under a cancel_scope can be
// asked to stop through its std::stop_token; its next sleep (platform_sleep_us) then throws
// cancelled, which unwinds the worker and releases whatever it holds (the link lock among them).
// Sleeps never come between two bytes of a frame, so a stop never cuts a frame short.
#pragma once

#include <stop_token>

struct cancelled {};

class cancel_scope {
  public:
    explicit cancel_scope(std::stop_token token);
    ~cancel_scope();
    cancel_scope(const cancel_scope&) = delete;
    cancel_scope& operator=(const cancel_scope&) = delete;
};

// The stop token of the calling thread's scope; an empty token outside any scope.
std::stop_token cancel_token();

// Throws cancelled when the calling thread has been asked to stop.
void cancel_point();
