// Update: finds a newer version, downloads and verifies it, and swaps it in on restart.
//
// The start-up update check and the tray's reaction to a downloaded update, on top of the
// program's self-update facility: a feed that answers 204 (no update) or JSON {version, url,
// signature}, minisign-signed downloads, and an install that swaps the executable in one rename.
#pragma once

#include "app.h"

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
};
// GETs a URL (redirects followed); only a transport failure is an error.
using Fetch = std::function<std::expected<HttpReply, std::string>(const std::string& url)>;

struct Options {
    Fetch fetch;
    // The executable an update replaces; empty: the running program's own.
    std::filesystem::path install_path;
};

// The program's HTTP client and its own executable.
Options default_options();

// A semantic version: major.minor.patch, an optional pre-release and build part.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;

    // Precedence as semantic versioning orders it (build metadata plays no part).
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
std::optional<Version> parse_version(std::string_view text);

// An update the feed offers.
struct Update {
    std::string version;
    std::string url;
    std::string signature;
};

// The self-update facility: what the update check asks of it, in calling order.
class Facility {
public:
    // Fails when the feed address or the executable to replace cannot be had.
    static std::expected<Facility, std::string> create(const Config& config, Options options);

    // Nothing when the running version is the newest.
    std::expected<std::optional<Update>, std::string> check();
    // Whether this user can replace the executable: its owner, in a folder it may write. A
    // package's executable (root's, in a system folder) is not, and is left to the package.
    std::expected<void, std::string> check_replaceable() const;
    // The update's file, verified against the configured public key and version.
    std::expected<std::string, std::string> download(const Update& update);
    // Writes the file beside the executable and renames it into place (mode 0755); the
    // executable is either the old file or the new one, never a part of either.
    std::expected<void, std::string> install(std::string_view bytes);

private:
    Facility(const Config& config, Options options, Version running, std::string feed_url);

    const Config* config_;
    Options options_;
    Version running_;
    std::string feed_url_;
};

} // namespace updater

// Task: waits, checks the feed, downloads and verifies an update, installs it and emits
// "update-ready" with its version.
void check_and_download(App& app);
void check_and_download(App& app, updater::Options options);

// Listener of "update-ready": enables and retitles the tray's restart item.
void on_update_ready(App& app, const std::string& payload);
