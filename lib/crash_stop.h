// The part of the safe stop that runs inside the handler of a crash signal (see safe_stop.h).
#pragma once

// Takes the crash signals that are not ignored, with the rest frames for the link's descriptor
// `port`, after which the handler runs `at_crash` (when given; it must be async-signal-safe) and
// stands the guardian down. Sets up an alternate signal stack for the calling thread unless it
// has one.
void crash_stop_arm(int port, bool marker, void (*at_crash)() = nullptr);
