// The two pacing models behind the entry points of port_pacing.cpp: a
// queue the kernel shows (port_pacing_queue.cpp) and a pty's, which it
// does not (port_pacing_pty.cpp). Each takes the PortState of its kind.
#pragma once

#include <cstdint>

#include "serial/port_state.h"

// A visible queue: TIOCOUTQ on a serial port, SIOCOUTQNSD or SIOCOUTQ on a
// socket.
void pacing_queue_start(PortState& s);
int pacing_queue_room(PortState& s, int64_t now_us);
void pacing_queue_wrote(PortState& s, int n);
int64_t pacing_queue_due_us(PortState& s, int64_t now_us);
// What it may hold: about 50 ms of the line.
int pacing_queue_allowance(const PortState& s);
// Reads the queue afresh; what it holds.
int pacing_queue_look(PortState& s, int64_t now_us);

// A pty: the port rate at the rates of real lines, else the drain rate
// from back-pressure. Room is INT_MAX while only the kernel bounds the
// lead; due is 0 then.
void pacing_pty_start(PortState& s);
int pacing_pty_room(PortState& s, int64_t now_us);
void pacing_pty_wrote(PortState& s, int n, bool refused, int64_t now_us);
int64_t pacing_pty_due_us(PortState& s, int64_t now_us);
void pacing_pty_flushed(PortState& s, int64_t now_us);
