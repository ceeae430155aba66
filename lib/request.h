// What the programs ask of the motor controller: one function per request or query.
//
// Every argument travels as its low 16 bits, read by the controller as a signed word: 40000 goes
// out as -25536. Run modes are the callers' numbering of motions: 0 none, 1 straight run, 2 turn.
#pragma once

#include <cstdint>

#include "lib/arduino.h"
#include "protocol/request_codes.h"

// Set requests: one frame out, nothing read back.
void request_set_runmode(int mode, int arg1, int arg2);
void request_set_marker(int level);
void request_set_line(int level);
void request_set_ark(int arg1, int arg2);

// Queries: 0 when a reply was read, -1 when none was; on -1 nothing is written.
int request_get_runmode(int* mode, int* arg1, int* arg2);
int request_get_dist(int* code, int* arg1);
int request_get_batt(double* volts);

// One query exchange under the link lock: drain what is waiting, send the query, give the
// controller its reply window to answer, then take the first whole frame waiting as the reply.
int request_query(std::int16_t code, arduino_message* reply);
