#pragma once
// The line's pace as the receiver knows it: the rate the port is set to,
// and how long frames have taken to come while the sender streamed. From
// it, how long the line may carry nothing before a frame that stopped
// coming has failed, and how long a gap makes the line quiet.
#include <cstdint>

// Hundredths of line time for `bytes` at the set rate (10 bits a character).
int32_t pace_line_time(int32_t bytes);

// A frame came `hundredths` after the one before it was accepted, while
// the sender streamed. A line that takes longer than its rate says (a
// socket or pty whose far end is slower, a modem that buffers) shows here.
void pace_note_frame(int32_t hundredths);

// Hundredths without a byte after which an awaited frame of `frame_bytes`
// has failed: a second plus twice its line time (at the set rate, or as
// the frames before it took, whichever is longer), and never more than the
// 20 s frame-start wait.
int32_t pace_quiet_limit(int32_t frame_bytes);

// Hundredths without a byte that make the line quiet: three characters'
// time, at least one hundredth.
int32_t pace_quiet_gap();

// Forgets what was measured (a new run).
void pace_reset();
