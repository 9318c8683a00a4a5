// The compiled-in application context: static configuration, package information, the default
// window icon, the embedded pages and the access lists of the shell's built-in page commands.
#pragma once

#include "config.h"
#include "image.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A window the shell creates at start.
struct WindowConfig {
    std::string label;
    std::string url; // an embedded page
    std::string title;
    double x = 0, y = 0; // top-left corner, logical points from the main display's top-left
    double width = 0, height = 0; // inner size
    bool resizable = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
};

struct AppConfiguration {
    std::string app_name;
    std::string app_version;
    std::string app_identifier;
    std::vector<WindowConfig> startup_windows;
    std::optional<std::string> content_security_policy;
    bool local_file_access = false;
    std::vector<std::string> local_file_scope_allow;
    std::vector<std::string> local_file_scope_deny;
    bool global_page_api = false;
    bool private_window_api = false;
    std::string app_icon;
    nlohmann::json plugin_settings; // "deep-link" and "updater"
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One embedded page file, stored as one Brotli stream.
struct Asset {
    std::string_view key; // path below pages/, with a leading "/"
    std::span<const std::uint8_t> brotli;
    std::size_t size = 0; // length of the file itself
};

// The application icon as the build decoded it.
struct IconPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba; // width * height * 4 bytes, row-major
};

// The shell's built-in page commands that the program's own pages may call, by group, and the
// windows whose local pages get them.
struct CapabilityGroup {
    std::string_view name;
    std::span<const std::string_view> commands;
};

struct PageCapability {
    std::span<const std::string_view> windows;
    std::span<const CapabilityGroup> groups;
    bool remote_pages = false; // pages not served from the asset map get nothing

    bool grants(std::string_view command) const;
};

struct AppContext {
    AppConfiguration config;
    PackageInfo package;
    Image default_window_icon; // 512 x 512 RGBA
    std::span<const Asset> assets;
    // Script path -> "'sha256-...'" source.
    std::span<const std::pair<std::string_view, std::string_view>> script_hashes;
    const PageCapability* capability = nullptr; // the program-wide grant, never null once built
};

// The embedded pages of this build (generated at build time), sorted by key in byte order.
std::span<const Asset> asset_map();
std::span<const std::pair<std::string_view, std::string_view>> asset_script_hashes();

// The application icon of this build (generated at build time).
IconPixels embedded_window_icon();

// The one grant of built-in page commands.
const PageCapability& page_capability();

struct ResolvedAsset {
    std::string bytes;
    std::string content_type;
};

// Serves a request path of the program's own page origin: see the lookup rule in the
// implementation. A query or fragment, should the caller pass one, is not part of the path.
// Nothing only when not even the toolbar page is embedded (or its stream is damaged).
std::optional<ResolvedAsset> resolve_asset(std::string_view path);

// Whether a page may call a built-in shell command: local pages in the "toolbar", "overlay" and
// "studio" windows, for the granted commands only. The program's own commands are not subject
// to this check.
bool page_command_allowed(std::string_view window_label, bool local_page, std::string_view command);

// Assembles the context. Cannot fail on any input.
AppContext build_app_context(const Config& config);

// Runs build_app_context on a thread with an 8 MiB stack and waits for it. A thread that cannot
// be started, or a failure inside it, ends the program with exit code 101.
AppContext build_app_context_on_own_thread(const Config& config);

// The same for any builder: what build_app_context_on_own_thread runs.
AppContext run_context_builder(const std::function<AppContext()>& builder);
