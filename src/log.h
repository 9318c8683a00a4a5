// The program's log: the logging rule and the buffer of recent lines that the log window shows.
#pragma once

#include "util/mutex.h"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t LOG_BUFFER_CAPACITY = 2000;

// The recent log lines, oldest first. Written by every thread that logs; read by the log
// window's command. Always the innermost lock of the program.
inline Mutex<std::deque<std::string>> LOG_BUFFER;

// Appends one line, dropping the oldest when the buffer is full. Prints nothing.
void push_log(std::string line);
// A copy of the buffer, oldest first.
std::vector<std::string> get_logs();

// The logging rule: an informational line goes to standard output and into the buffer
// unchanged; an error line goes to standard error and into the buffer behind "ERR: ".
void log_info(std::string_view text);
void log_error(std::string_view text);
