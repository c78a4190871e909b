// Placeholder until the sender lands.
#include "protocol/sender.h"
#include "session/settings.h"

int32_t next_block = 0;
int32_t done_mark = -1;
int send_file(const char*, const char*, bool* completed) {
    // The pointer may be null; otherwise the flag is cleared, since nothing was sent.
    if (completed) *completed = false;
    exit_status = 1;
    return 0;
}
void process_replies(int32_t) {}
