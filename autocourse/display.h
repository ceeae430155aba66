// One-byte messages to and from the display process on this machine, over loopback TCP: it
// listens on port 51001 for what we send, and we listen on port 51000 for what it sends.
#pragma once

// Sends the low 8 bits of c over a new connection. Returns 1 when the byte went out, -1 when not
// (no display process listening, or no socket to be had).
int display_send(int c);

// Accepts one connection and returns the first byte, 1 to 255, of the first chunk received that
// does not begin with 0. Returns -1 when the peer closes or the connection fails before such a
// byte, and when the port cannot be set up (reported on standard error).
int display_wait();
