#include "util/guarded.h"

#include "log.h"

#include <exception>
#include <fmt/core.h>
#include <string_view>

const char* handled_exception_words() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void log_escape(std::string_view where, std::string_view words) noexcept {
    try {
        log_error(fmt::format("[Mavu] {} failed: {}", where, words));
    } catch (...) { // NOLINT(bugprone-empty-catch): logging itself failed
        // Nothing is left to tell it with (no memory for the line).
    }
}

void log_escaped_exception(std::string_view where) noexcept {
    log_escape(where, handled_exception_words());
}
