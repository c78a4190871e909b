// Placeholder until the send list and the transfer log land.
#include "session/send_list.h"
#include "session/transfer_log.h"

// Patterns are not expanded here: "*.txt" enters the list as typed, and the arguments can be
// returned directly because SendList is the same vector type.
SendList build_send_list(const std::vector<std::string>& arguments) { return arguments; }
std::string display_name(const std::string& path) { return path; }
std::string header_name(const std::string& name) { return name; }
int16_t efficiency_rating(int32_t, int32_t, int32_t, int16_t) { return 0; }
void log_transfer(LogSide, const char*, int32_t, int32_t, int32_t) {}
int append_log_line(const char*, const char*, int16_t, int32_t, int16_t) { return 1; }
