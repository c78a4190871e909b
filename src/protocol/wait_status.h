#pragma once
// The receiver's status line while it waits on a line gone quiet: once
// nothing has come for a few seconds, "WHAT; THEN in N s", N counted down
// to the deadline of the wait in progress each time that wait wakes. It
// passes on the window only (the progress lines keep the texts it stands
// between); when bytes come again the text from before it is back, and a
// new text shown meanwhile ends it.
#include <cstdint>

// Called as a wait wakes: `quiet_since` is when it last took a byte (or
// began), `deadline` when it ends.
void wait_status(const char* what, const char* then, int32_t quiet_since, int32_t deadline);

// The earlier of two deadlines; 0 stands for none.
int32_t earlier_deadline(int32_t a, int32_t b);
