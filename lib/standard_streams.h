// Standard input, output and error kept off the devices.
//
// A program started with one of them closed (">&-" or "<&-" in a careless init script) would hand
// its descriptor to the next file it opens: the serial port or the GPIO file would then be the
// console, console text would go onto the link as junk, and the console would read the
// controller's replies. Called first thing in main, this opens each of descriptors 0, 1 and 2
// that is closed on /dev/null, so that the devices always get descriptors of their own.
#pragma once

void standard_streams_open();
