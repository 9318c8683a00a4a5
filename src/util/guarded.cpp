#include "util/guarded.h"

#include "log.h"

#include <exception>
#include <fmt/core.h>
#include <string_view>

void log_escaped_exception(std::string_view where) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            log_error(fmt::format("[Mavu] {} failed: {}", where, e.what()));
        } catch (...) {
            log_error(fmt::format("[Mavu] {} failed: unknown error", where));
        }
    } catch (...) { // NOLINT(bugprone-empty-catch): logging itself failed
        // Nothing is left to tell it with (no memory for the line).
    }
}
