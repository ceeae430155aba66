// The three push buttons of the panel (decide, left, right; their pins in gpio_pins.h), wired to
// ground with the internal pull-ups on: a level is 1 while a button is released, 0 while held.
#pragma once

// What a program does with the buttons. The course program opens the panel and never reads it: it
// takes no button's line, so that a line another process holds cannot keep it from its course.
enum class switch_use { read, unread };

int switch_open(switch_use use = switch_use::read);
void switch_get(int* decide, int* left, int* right);
