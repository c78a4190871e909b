// Placeholder until the receiver lands.
#include "protocol/output_file.h"
#include "protocol/receive_block.h"
#include "protocol/receiver.h"
#include "session/settings.h"

int32_t expected_block = 0;
int32_t error_count = -10;
// Leaves 1 in exit_status without reading the line or creating an output file.
int receive_file() {
    exit_status = 1;
    return 0;
}
void send_abort() {}
