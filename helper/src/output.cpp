#include "output.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace mavu {
namespace {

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

std::string in_quotes(std::string_view text) {
    // Built by appending: GCC 12 warns falsely about "'" + std::string at -O3.
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

} // namespace mavu
