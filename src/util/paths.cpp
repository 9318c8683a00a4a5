/*
 * Resolves the session's temporary, home and data folders from environment variables, falling back
 * to the password database or fixed defaults; data_dir builds on home_dir.
 */
#include "util/paths.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

fs::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return t;
    return "/tmp";
}

std::optional<fs::path> home_dir() {
    const char* h = std::getenv("HOME");
    if (h && *h) return fs::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> data_dir() {
    const char* x = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and the home folder is used instead.
    if (x && *x && fs::path(x).is_absolute()) return fs::path(x);
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}
