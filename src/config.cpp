#include "config.h"

#include "build_config.h"

#include <filesystem>
#include <string>
#include <sys/utsname.h>
#include <system_error>

namespace {
std::string machine_arch() {
    utsname u{};
    if (::uname(&u) == 0) return u.machine;
    return "x86_64";
}

// The running program's file; /proc/self/exe itself if it cannot be read, which leaves a helper
// path that does not exist and so a clear "not found" error rather than a search elsewhere.
std::filesystem::path own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/proc/self/exe") : path;
}
} // namespace

std::filesystem::path capture_helper_beside(const std::filesystem::path& program) {
    return (program.parent_path() / MAVU_HELPER_RELATIVE_DIR / "mavu-capture").lexically_normal();
}

Config default_config() {
    Config c;
    c.app_version = MAVU_APP_VERSION;
    c.app_identifier = MAVU_APP_IDENTIFIER;
    c.api_base_url = MAVU_API_BASE_URL;
    c.web_base_url = MAVU_WEB_BASE_URL;
    c.api_token_prefix = MAVU_API_TOKEN_PREFIX;
    c.capture_helper_path = capture_helper_beside(own_executable());
    c.update_endpoint =
        c.web_base_url + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
    c.update_pubkey = MAVU_UPDATE_PUBKEY;
    c.update_arch = machine_arch();
    return c;
}
