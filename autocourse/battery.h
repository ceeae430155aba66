// The controller's two battery readings, asked for in one query exchange on the link.
#pragma once

// Stores both readings (reply words 1 and 2, in hundredths) and returns 0; when no reply can be
// read it returns -1 and stores nothing.
int battery_get(double* first, double* second);
