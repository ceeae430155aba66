// The three push buttons of the panel (decide, left, right; their pins in gpio_pins.h), wired to
// ground with the internal pull-ups on: a level is 1 while a button is released, 0 while held.
#pragma once

int switch_open();
void switch_get(int* decide, int* left, int* right);
