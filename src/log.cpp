/*
 * Prints each line to its stream and flushes at once, then records it in the locked buffer of
 * recent lines that get_logs copies out.
 */
#include "log.h"

#include <cstdio>
#include <fmt/core.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

void push_log(std::string line) {
    auto buffer = LOG_BUFFER.lock();
    // The check runs before the push, so the size never exceeds LOG_BUFFER_CAPACITY: the 2001st
    // line evicts the first.
    if (buffer->size() >= LOG_BUFFER_CAPACITY) buffer->pop_front();
    buffer->push_back(std::move(line));
}

std::vector<std::string> get_logs() {
    auto buffer = LOG_BUFFER.lock();
    return {buffer->begin(), buffer->end()};
}

void log_info(std::string_view text) {
    fmt::print(stdout, "{}\n", text);
    std::fflush(stdout);
    push_log(std::string(text));
}

void log_error(std::string_view text) {
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
    push_log(fmt::format("ERR: {}", text));
}
