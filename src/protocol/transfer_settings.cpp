/*
 * Defines the run's shared transfer state.
 */
#include "protocol/transfer_settings.h"

int16_t line_speed = 0;
// While 0, line_speed stands in.
int32_t port_rate = 0;
const char* log_path = "pcord.log";
int exit_status = 0;
AsyncPort com_port;
int32_t retry_limit = DEFAULT_RETRIES;
