// The course program: course 3 on a worker thread, watched by the battery watch.
#pragma once

// The battery watch: reads and prints the two battery readings about every 2 s, and returns once
// both are zero.
void check_batt();
