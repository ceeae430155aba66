// Brings the robot to rest when the program is told to end by SIGINT, SIGTERM or SIGHUP.
//
// Killed by a signal's default action, a program would leave the controller running whatever it
// was last told (a 300 m run of the push-button drive, say). Once armed, those signals are taken
// on a thread of their own, which waits for the exchange under way to finish, sends stop and line
// tool level 0 (and marker level 0 when asked), keeps the link to itself so that no further
// request follows, and then ends the program by the same signal with its default action, so that
// whoever started it sees what ended it. A second signal while stopping ends the program at once.
// A signal that was ignored when the program started (nohup, a script's background job) stays
// ignored.
#pragma once

// Call once, after the link is open and before any other thread is started: the signals are
// blocked in the calling thread, and every thread started later inherits that.
void safe_stop_arm(bool marker);
