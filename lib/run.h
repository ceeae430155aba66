// Motion sequencing: the wait for the end of a motion and the built-in courses.
//
// A motion is one request to the controller, which carries it out by itself; the only way to
// learn that it has ended is to ask, so every straight run and turn of a course is followed by
// stop_detect before the next request goes out.
#pragma once

// Filled by each answered poll of stop_detect: the reported run mode (0 none, 1 straight, 2 turn),
// and twice the reply's first argument, the controller's speed report, which later motions of a
// course are sent with.
extern int run_state;
extern int speed;
extern int dist;

// Polls the run mode, a little over every 150 ms, until a reply reports neither a straight run
// nor a turn. A poll without a reply changes nothing: before the first report of a motion it ends
// the wait, after one the wait goes on. There is no time limit.
void stop_detect();

// A straight run (cm/s, cm; a negative distance runs backwards) or a turn (deg/s, deg), then the
// wait for its end.
void straight_and_wait(int v, int d);
void turn_and_wait(int v, int a);

// Drives course 1, 2, 3 or 4; any other number sends one stop. Prints "End" on every path.
void run(int course);
