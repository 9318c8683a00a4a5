/*
 * Writes the helper's line-based output: protocol lines on stdout for the controlling program, and
 * diagnostics on stderr. It also builds the user-facing words for faults. report_error prints the
 * ERROR line only for the first fault in the process, while every detail still reaches stderr.
 */
#include "output.h"

#include <asm-generic/errno.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace mavu {
namespace {

// The line is built before locking, so the mutex covers only the write and flush. The flush
// happens even after a short write, and either failure gives false.
bool write_line(std::FILE* stream, std::string_view line) {
    // Several threads report; keep each line whole.
    static std::mutex lock;
    std::string text(line);
    text += '\n';
    std::lock_guard guard(lock);
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

} // namespace

bool emit_line(std::string_view line) {
    return write_line(stdout, line);
}

void warn(std::string_view message) {
    write_line(stderr, message);
}

// Example: 1500000000 ns gives "1.50 s".
std::string describe_seconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string in_quotes(std::string_view text) {
    // Built by appending: GCC 12 warns falsely about "'" + std::string at -O3.
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

std::string words_for_write_error(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return "The disk is full";
    case EROFS:
    case EACCES:
    case EPERM:
        return "The folder for recordings cannot be written";
    case ENOENT:
    case ENOTDIR:
        return "The folder for recordings does not exist";
    case ENAMETOOLONG:
        return "The path of the recording is too long";
    case EFBIG:
        return "The recording is too large for its disk";
    default:
        return "The recording cannot be written";
    }
}

Fault recorder_fault(std::string_view what) {
    return {"The recorder failed: " + std::string(what), std::string(what)};
}

// exchange makes exactly one caller, across all threads, see false and print ERROR. Later faults
// only add their detail on stderr.
void report_error(const Fault& fault) {
    static std::atomic<bool> reported{false};
    if (!fault.detail.empty()) {
        warn(fault.detail);
    }
    if (!reported.exchange(true)) {
        emit_line("ERROR:" + fault.words);
    }
}

void report_warning(const Fault& fault) {
    if (!fault.detail.empty()) {
        warn(fault.detail);
    }
    emit_line("WARNING:" + fault.words);
}

} // namespace mavu
