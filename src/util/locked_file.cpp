#include "util/locked_file.h"
#include "util/process.h"

#include <cerrno>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

std::string random_suffix() {
    static constexpr std::string_view CHARS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, CHARS.size() - 1);
    std::string suffix;
    for (int i = 0; i < 6; ++i)
        suffix += CHARS[pick(random)];
    return suffix;
}

// An unnamed file, locked, then linked into the folder: it never exists unlocked under a name.
// Nothing when the file system has no unnamed files or /proc is not there.
std::optional<LockedFile> link_unnamed_file(const fs::path& folder, std::string_view prefix) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return std::nullopt;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = folder / (std::string(prefix) + random_suffix());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return LockedFile{std::move(fd), std::move(path)};
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::expected<LockedFile, std::string> create_locked_file(const fs::path& folder,
                                                          std::string_view prefix) {
    if (auto linked = link_unnamed_file(folder, prefix)) return std::move(*linked);
    // Named first, locked at once: only a clean-up in that instant could take it.
    std::string path = (folder / (std::string(prefix) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(path + ": " + errno_text(errno));
    if (::flock(fd.get(), LOCK_EX) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(path + ": " + errno_text(err));
    }
    return LockedFile{std::move(fd), fs::path(path)};
}

void remove_unlocked_leftovers(const fs::path& folder,
                               const std::function<bool(std::string_view name)>& is_leftover) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_leftover(name)) continue;
        // Never follow a link or block on a FIFO someone put there under such a name.
        UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // its writer is alive
        ::unlink(it->path().c_str());
    }
}
