// The part of the safe stop that runs inside the handler of a crash signal (see safe_stop.h).
#pragma once

// Takes the crash signals that are not ignored, with the rest frames for the link's descriptor
// `port`. Sets up an alternate signal stack for the calling thread unless it has one.
void crash_stop_arm(int port, bool marker);
