// The robot brought to rest when the program is gone without a word: killed by SIGKILL (`kill -9`,
// the kernel's out-of-memory killer), or a crash whose handler could not run. Every other ending
// the program sees itself (safe_stop.h); for these nothing in the program runs any more.
//
// The guardian is a small process forked at start, before any thread, in a session of its own so
// that a signal to the program's process group or a terminal's hang-up does not reach it, with
// every signal that ends a program ignored. It keeps the port open, and with it the port's lock:
// no second program can take the port between the program's end and the rest frames. It waits on
// a pipe whose other end only the program holds. When the program ends its own way, it stands the
// guardian down first (guardian_stand_down): the port is released there and then, and the
// guardian goes without a byte. When the pipe ends without that word, the program is gone: the
// guardian writes the rest frames (stop, line tool level 0, marker level 0 where the program uses
// the marker) in one write, each frame from its start mark, so a frame the kill cut short is
// dropped by the controller; it then clears the port's exclusive mode, lets the lock go, runs the
// program's `at_gone` and ends.
//
// It is a grandchild, not a child: the program has no child process of its own, and the guardian
// is adopted by init (or the nearest subreaper), which collects it. Its name is guardian_name,
// so that killing the program by its name leaves it be.
//
// What it cannot cover: SIGSTOP (the program is stopped, not gone: the controller goes on with its
// last order until SIGCONT or SIGKILL), a power cut or a kernel crash of the Pi, the guardian
// itself being killed first (`kill -9 -1`, a service manager that kills every process of the
// service at once with SIGKILL, the out-of-memory killer choosing it), and a controller that does
// not read.
#pragma once

// The name the guardian gives itself, as `ps` and `pkill` see it.
inline constexpr char guardian_name[] = "robot-guardian";

// Call once, after the link is open, before any thread is started and before the first motion.
// `at_gone`, when given, runs in the guardian after the rest frames, once the program's own
// descriptors are closed; the guardian started before anything else was set up, so it sets up
// what it needs itself. Returns 0 (also where the link is no terminal, as a test's stand-in, and
// nothing is guarded); -1 when the guardian cannot be started, after saying so on standard error.
int guardian_start(bool marker, void (*at_gone)() = nullptr);

// The program has brought the robot to rest, or leaves it as it means to: the port's exclusive
// mode is cleared and its lock let go at once, so that the next program can have it, and the
// guardian ends without a byte. Async-signal-safe; calls after the first change nothing. Runs at
// exit by itself; the safe stop and the crash handler call it once their rest frames are out.
void guardian_stand_down();
