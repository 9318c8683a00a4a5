#include "config.h"

#include "build_config.h"

#include <sys/utsname.h>

namespace {
std::string machine_arch() {
    utsname u{};
    if (::uname(&u) == 0) return u.machine;
    return "x86_64";
}
} // namespace

Config default_config() {
    Config c;
    c.app_version = MAVU_APP_VERSION;
    c.app_identifier = MAVU_APP_IDENTIFIER;
    c.api_base_url = MAVU_API_BASE_URL;
    c.web_base_url = MAVU_WEB_BASE_URL;
    c.api_token_prefix = MAVU_API_TOKEN_PREFIX;
    c.capture_helper_path = std::filesystem::path(MAVU_HELPER_DIR) / "mavu-capture";
    c.update_endpoint =
        c.web_base_url + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
    c.update_pubkey = MAVU_UPDATE_PUBKEY;
    c.update_arch = machine_arch();
    return c;
}
