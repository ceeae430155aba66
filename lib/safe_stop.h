// Brings the robot to rest however the program is ended, short of SIGKILL or a power cut (for
// SIGKILL, see guardian.h).
//
// Killed by a signal's default action, a program would leave the controller running whatever it
// was last told (a 300 m run of the push-button drive, say). Once armed:
//
// - Every signal whose default action ends the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
//   SIGALRM, SIGXCPU, the real-time signals and the like) is taken on a thread of its own, which
//   waits for the exchange under way to finish, sends stop and line tool level 0 (and marker level
//   0 when asked), keeps the link to itself so that no further request follows, and then ends the
//   program by that same signal with its default action, so that whoever started it sees what
//   ended it.
// - Signals that come while the robot is being brought to rest wait for the rest frames. Only when
//   those are still not out 1 s after such a later signal (a link that hangs) does the program end
//   without them, by the first signal. The 1 s is the stop's own timer: a SIGALRM from anybody
//   else is one more later signal.
// - SIGTSTP (Ctrl-Z), SIGTTIN and SIGTTOU bring the robot to rest the same way and then stop the
//   program by that signal. After SIGCONT (`fg`) it goes on from where it was, the robot still
//   at rest: the motion it was in is not sent again. A SIGCONT that comes while those rest frames
//   wait to go out wins: the program goes on without stopping. An ending signal that comes then
//   turns the stop into that ending, the 1 s rule above included; a stopping signal that comes
//   while the program ends changes nothing. SIGSTOP cannot be taken.
// - A background job that reads its terminal, or writes to it under `stty tostop`, gets SIGTTIN
//   or SIGTTOU from the kernel as any program does, and so comes to rest and stops; its read or
//   write starts again once it goes on, in the foreground after `fg`.
// - SIGPIPE and SIGXFSZ, which the kernel sends to the thread whose write failed (standard output
//   on a pipe that was closed: `| head`, a dead `tee` or ssh client), take the same way: robot at
//   rest, then the program ends by that signal. The write itself just fails. A standard output
//   or error that is a pipe or a socket is watched as well, so that a reader gone while the
//   program prints nothing ends it the same way, as by SIGPIPE.
// - A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT from abort or std::terminate) cannot
//   wait for the link: its handler writes the fixed bytes of the rest frames straight to the port,
//   on an alternate stack with async-signal-safe calls only, runs the program's `at_end` (pin 18
//   low), and the signal then takes its course as before (its default action, or the handler that
//   was there, such as a sanitizer's).
//
// A signal that was ignored when the program started (nohup, a script's background job) stays
// ignored, and one that somebody else already handles is left to that handler.
#pragma once

// Call once, after the link is open and before any other thread is started: the signals taken on
// the stop's thread are blocked in the calling thread (all but SIGTTIN and SIGTTOU, which its
// reads and writes of the terminal must let in), and every thread started later inherits that.
// `at_end`, when given, runs on every signal's ending once the rest frames are out, and in a
// crash's handler after its frames, so it must be async-signal-safe. Standard error is watched
// for its reader only where `error_output_used`: a program that never writes there is not ended
// by its reader going. Later calls change nothing. Returns 0; -1 when the stop's thread, its
// timer or its signal descriptor cannot be had, after saying so on standard error and bringing
// the robot to rest.
int safe_stop_arm(bool marker, void (*at_end)() = nullptr, bool error_output_used = true);
