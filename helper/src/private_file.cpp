/*
 * Creates a recording file that is locked with flock from the moment it exists, and removes
 * leftover files that no process holds locked. A live file stays locked while its creator keeps
 * the descriptor. remove_unlocked_leftovers tries a non-blocking lock, and it unlinks a file only
 * when that lock succeeds.
 */
#include "private_file.h"

#include "output.h"
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mavu {

namespace {

Fault cannot_create(const std::filesystem::path& path, int err) {
    return {words_for_write_error(err),
            "cannot write " + in_quotes(path.string()) + ": " + std::strerror(err)};
}

} // namespace

std::expected<UniqueFd, Fault> create_locked_file(const std::filesystem::path& path) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // An unnamed file, locked, then given its name: no clean-up can take it in between.
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // The file is linked into place only after it is locked. If linking fails because the name is
    // taken, that is returned. Any other failure here falls through to the named path.
    if (fd && ::flock(fd.get(), LOCK_EX) == 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        // The /proc/self/fd path with AT_SYMLINK_FOLLOW links the unnamed file itself under the
        // requested name.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return fd;
        }
        if (errno == EEXIST) {
            return std::unexpected(cannot_create(path, errno));
        }
    }
    // File systems without unnamed files: named first, locked at once.
    fd = UniqueFd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
    // O_EXCL refuses an existing name, and O_NOFOLLOW refuses a link placed at the path.
    if (!fd) {
        return std::unexpected(cannot_create(path, errno));
    }
    // errno is saved before unlink can change it. A file that cannot be locked is removed, so no
    // unlocked file stays behind.
    if (::flock(fd.get(), LOCK_EX) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(cannot_create(path, err));
    }
    return fd;
}

void remove_unlocked_leftovers(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& is_leftover) {
    std::error_code ec;
    // An unreadable folder or an iteration error ends the scan quietly.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!is_leftover(it->path().filename().string())) {
            continue;
        }
        // Never follow a link, nor block on a FIFO, that someone put there under such a name.
        UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        // Only regular files owned by this effective user are considered.
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        // The lock succeeds only when no other process holds it. Closing fd at the end of the pass
        // releases it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlink(it->path().c_str());
        }
    }
}

} // namespace mavu
