/*
 * Opens a picked file once and checks it through its descriptor. hold_picked_file opens it
 * read-only without blocking, then runs the same fstat checks that picked_file_size gives later
 * readers, so the regular-file and non-empty tests apply to the opened file itself rather than to
 * whatever its name points at later.
 */
#include "util/held_file.h"
#include "util/process.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <fmt/core.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>

std::expected<std::uint64_t, std::string> picked_file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("The selected file is not a regular file"));
    if (st.st_size == 0) return std::unexpected(std::string("The selected file is empty"));
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<SharedFile, std::string> hold_picked_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::unexpected(std::string("Selected file does not exist"));
        return std::unexpected(
            fmt::format("Cannot open the selected file: {}", std::strerror(errno)));
    }
    // The size is only checked here and then dropped; readers that need it call picked_file_size
    // again, since the contents may change in place.
    if (auto size = picked_file_size(fd.get()); !size) return std::unexpected(size.error());
    return std::make_shared<const HeldFile>(HeldFile{std::move(fd), path});
}
