#pragma once
// Private to src/serial: a serial line at the far end of a socket (a device
// server's port, an emulator's UART, pcord at the other end of such a
// line), whose buffers nobody can see.
#include <cstdint>

struct FarModel {
    double cps = 0;   // 0: no such line
    double held = 0;  // what it has not carried yet, wherever those bytes wait
    int64_t held_us = 0;
};

void far_start(FarModel& f, int32_t far_line_bps, int64_t now_us);
// Room is INT_MAX and due 0 where there is no such line.
int far_room(FarModel& f, int waiting, int64_t now_us);
void far_wrote(FarModel& f, int n, int64_t now_us);
int64_t far_due_us(FarModel& f, int64_t now_us);
// The far end dropped what it held (an RFC 2217 purge).
void far_purged(FarModel& f, int64_t now_us);
// Bytes the far line has not carried yet; 0 without one.
int far_unsent(FarModel& f, int64_t now_us);
// When the far line will have carried everything written; 0 when it has.
int64_t far_empty_us(FarModel& f, int64_t now_us);
