#pragma once
// Efficiency rating and the transfer log "pcord.log".
#include <cstdint>
#include <string>

// The rating of `length` bytes in (end - start) hundredths at line_speed.
int16_t efficiency_rating(int32_t length, int32_t start, int32_t end, int16_t speed);

enum class LogSide { sender, receiver };

// Rates the transfer, shows "Efficiency Rating, %d%%" and appends the log
// line: the sender shows first, the receiver logs first. An unwritable log
// skips the line; so does a log that is no plain file (a link, FIFO,
// device, directory or hard-linked file), with a warning (show_notice).
// `renamed_from` (optional, empty for none): the other name of a renamed
// file, what the receiver's came as or the path of what the sender sent.
void log_transfer(LogSide side, const char* name, int32_t length, int32_t start, int32_t end,
                  const char* renamed_from = nullptr);

// Appends one line in the log format to path; 0 written, non-zero not
// (FILE_NOT_PLAIN: the entry is no plain file, warned about). Control bytes
// of the names are logged as '_'.
int append_log_line(const char* path, const char* name, int16_t speed, int32_t length, int16_t rating,
                    const char* renamed_from = nullptr);

// `name` with every byte below 0x20 and 0x7F made '_': a name as it may
// be written to disk, the log and the screen.
std::string printable_name(const std::string& name);
