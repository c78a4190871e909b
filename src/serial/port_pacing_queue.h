#pragma once
// Private to src/serial: pacing a queue the kernel shows (TIOCOUTQ on a
// serial port, SIOCOUTQNSD or SIOCOUTQ on a socket), kept within about
// 50 ms of line time at the faster of the port rate and the drain rate
// measured.
#include <cstdint>

#include "serial/line.h"

// How far the line has been timed.
enum class QueueTiming : uint8_t {
    untimed,  // no look has timed it yet: the rate is only the one claimed
    timed,    // the queue held bytes at the last look
    ran_dry,  // the last look found it empty: the line may take more
};

struct QueueModel {
    int fd = -1;
    unsigned long request = 0;  // the ioctl that reads it
    QueueDrain drain = QueueDrain::bursts;
    double nominal_cps = 0;
    int most = 0;  // the allowance's ceiling (a quarter of the lead limit, 1 MB)

    // What the kernel held at the last look, and what was written since;
    // their sum bounds what it holds.
    int held_seen = 0;
    int64_t written_since_seen = 0;

    // The drain sample: the queue and the writes since, from its start.
    int sample_held = 0;
    int64_t sample_us = 0;
    int64_t sample_written = 0;
    bool sample_pressed = false;  // output waited at its start
    double drain_cps = 0;         // measured; 0 until known
    QueueTiming timing = QueueTiming::untimed;
    double window_bytes = 0;  // drained over the window of time that counts
    double window_us = 0;
};

void queue_start(QueueModel& q, const LineDescription& line, int fd, int lead_limit, int64_t now_us);
// Bytes the kernel may be given now, `waiting` bytes being queued: 0 while
// the queue is above its low-water mark and they do not fit whole.
int queue_room(QueueModel& q, int waiting, int64_t now_us);
void queue_wrote(QueueModel& q, int n);
// When the queue reaches its low-water mark.
int64_t queue_due_us(const QueueModel& q, int64_t now_us);
// Reads the queue afresh (and times the line by it); what it holds.
int queue_look(QueueModel& q, int waiting, int64_t now_us);
// What it may hold: about 50 ms of the line.
int queue_allowance(const QueueModel& q);
// Characters per second the line is taken to drain at.
double queue_line_cps(const QueueModel& q);
// What the queue holds now (the same request), without timing the line.
int queue_unsent(const QueueModel& q);
