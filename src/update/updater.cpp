/*
 * Checks an update feed, downloads and verifies the offered executable, and swaps it into place,
 * for the start-up task and its tray listener. Facility::create resolves the feed address and the
 * executable to replace. check, check_replaceable, download and install then run in that order,
 * sharing the running version parsed once at creation and the configured fetch function. An offer
 * is taken only when it is strictly newer by semantic-version precedence, both in the feed's reply
 * and in the signed trusted comment. The install writes a locked temporary file beside the
 * executable and renames it over the old one.
 */
#include "update/updater.h"

#include "app.h"
#include "config.h"
#include "log.h"
#include "tray/tray.h"
#include "update/updater_minisign.h"
#include "uploader/http.h"
#include "util/guarded.h"
#include "util/locked_file.h"
#include "util/process.h"
#include "util/text.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace updater {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Searching resumes just past the inserted text, so a replacement that itself contains `from`
    // is not expanded again and the loop always moves forward.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Semantic versions forbid leading zeros in numbers.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no sign for an unsigned type, and a value above 2^64−1 fails with
    // result_out_of_range; either case, like trailing characters as in "1a", gives nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_identifier(std::string_view text) {
    // Letters, digits and hyphens only, as semantic-version identifiers allow; an empty part is
    // refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
}

// The version a signature's trusted comment names in its word "version:<v>".
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view KEY = "version:";
    std::size_t at = 0;
    // Words are split on spaces and tabs, and the first one that begins with the key wins;
    // "timestamp:17 file:app version:2.1.0" gives "2.1.0". Consecutive separators make empty
    // words, which never match.
    while (at < trusted_comment.size()) {
        std::size_t end = trusted_comment.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = trusted_comment.size();
        std::string_view word = trusted_comment.substr(at, end - at);
        if (word.starts_with(KEY)) return word.substr(KEY.size());
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    // Major, minor and patch decide first, numerically, so 1.10.0 is above 1.9.0 and pre-release
    // tags are never consulted when these differ.
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        c != 0)
        return c;
    // A pre-release comes before its release.
    if (pre_release.empty() || other.pre_release.empty())
        return pre_release.empty() <=> other.pre_release.empty();
    // Identifiers are compared pair by pair: two numbers numerically, a number always below a
    // word, two words byte by byte; so 1.0.0-alpha.2 < 1.0.0-alpha.10 < 1.0.0-alpha.beta.
    for (std::size_t i = 0; i < std::min(pre_release.size(), other.pre_release.size()); ++i) {
        auto a = parse_number(pre_release[i]), b = parse_number(other.pre_release[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (a && b)
            c = *a <=> *b;
        else if (a || b)
            c = a ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            c = pre_release[i].compare(other.pre_release[i]) <=> 0;
        if (c != 0) return c;
    }
    // When every shared identifier is equal, the longer list comes later, so 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return pre_release.size() <=> other.pre_release.size();
}

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata after the first '+' is checked part by part and then dropped, since it plays
    // no part in precedence; "1.2.3-rc.1+build.5" goes on as "1.2.3-rc.1".
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (std::string_view part : split_n(text.substr(plus + 1), '.'))
            if (!is_identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    // The pre-release starts at the first '-' that is left; later hyphens belong to its
    // identifiers, so "1.0.0-x-y.3" gives ["x-y", "3"].
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split_n(text.substr(dash + 1), '.')) {
            if (!is_identifier(part)) return std::nullopt;
            bool numeric =
                std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
            // A purely numeric identifier must not have a leading zero ("rc.01" is refused); a
            // mixed one such as "0a" may.
            if (numeric && !parse_number(part)) return std::nullopt;
            v.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto parts = split_n(text, '.');
    if (parts.size() != 3) return std::nullopt;
    auto major = parse_number(parts[0]), minor = parse_number(parts[1]),
         patch = parse_number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

Options default_options() {
    Options options;
    // Each call builds its own client, so successive fetches share no connection state.
    options.fetch = [](const std::string& url) -> std::expected<HttpReply, std::string> {
        uploader::http::Client client;
        uploader::http::Request request;
        request.url = url;
        auto response = client.send(request);
        if (!response) return std::unexpected(response.error());
        return HttpReply{response->status, std::move(response->body)};
    };
    // install_path stays empty, so Facility::create fills in the running executable.
    return options;
}

// The config is kept by pointer, so it must outlive the Facility.
Facility::Facility(const Config& config, Options options, Version running, std::string feed_url)
    : config_(&config), options_(std::move(options)), running_(std::move(running)),
      feed_url_(std::move(feed_url)) {}

std::expected<Facility, std::string> Facility::create(const Config& config, Options options) {
    // Parsed once here: every later newer-than test compares with this running version.
    auto running = parse_version(config.app_version);
    if (!running)
        return std::unexpected(
            fmt::format("the app version {} is not a semantic version", config.app_version));

    // Each placeholder is replaced by the config's text as it stands, with no URL escaping; only
    // the finished result must parse as an absolute URI.
    std::string feed_url = config.update_endpoint;
    replace_all(feed_url, "{{target}}", config.update_target);
    replace_all(feed_url, "{{arch}}", config.update_arch);
    replace_all(feed_url, "{{current_version}}", config.app_version);
    if (auto parsed = boost::urls::parse_absolute_uri(feed_url); !parsed)
        return std::unexpected(fmt::format("the update endpoint `{}` is not a URL: {}", feed_url,
                                           parsed.error().message()));

    if (options.install_path.empty()) {
        std::error_code ec;
        // On Linux /proc/self/exe links to the running executable; its target becomes the file
        // that install replaces.
        options.install_path = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected("cannot locate the running executable: " + ec.message());
    }
    return Facility(config, std::move(options), std::move(*running), std::move(feed_url));
}

std::expected<std::optional<Update>, std::string> Facility::check() {
    // The feed is fetched at the address built in create. A 204 means no update; any status other
    // than 200 is an error rather than a silent up-to-date.
    auto reply = options_.fetch(feed_url_);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status == 204) return std::nullopt;
    if (reply->status != 200)
        return std::unexpected(fmt::format("the update feed answered HTTP {}", reply->status));

    // With exceptions off, malformed JSON yields a discarded value that is not an object, so it is
    // reported below as a missing "version" member.
    nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);
    Update update;
    for (auto [key, field] : {std::pair{"version", &update.version}, std::pair{"url", &update.url},
                              std::pair{"signature", &update.signature}}) {
        if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string())
            return std::unexpected(
                fmt::format("the update feed's reply has no text member `{}`", key));
        *field = doc[key].get<std::string>();
    }
    // A tag-style "v1.4.0" is accepted as "1.4.0"; the stripped text is also what download later
    // compares with the signed version.
    if (update.version.starts_with('v')) update.version.erase(0, 1);
    auto offered = parse_version(update.version);
    if (!offered)
        return std::unexpected(
            fmt::format("the update feed offers an invalid version {}", update.version));
    // Equal or older offers count as no update, so the feed alone cannot cause a reinstall or a
    // downgrade.
    if (*offered <= running_) return std::nullopt;
    return update;
}

std::expected<std::string, std::string> Facility::download(const Update& update) {
    // The key is parsed before anything is fetched, so a malformed configured key fails without a
    // download.
    auto key = parse_public_key(config_->update_pubkey);
    if (!key) return std::unexpected(key.error());

    auto reply = options_.fetch(update.url);
    if (!reply) return std::unexpected(reply.error());
    // Any 2xx is accepted here, unlike check's exact 200; following redirects is left to the fetch
    // function.
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(fmt::format("the download answered HTTP {}", reply->status));

    // The signature from the feed must cover exactly the downloaded bytes; its trusted comment
    // comes back only after both of its signatures check out.
    auto trusted_comment = verify_signature(*key, reply->body, update.signature);
    if (!trusted_comment) return std::unexpected(trusted_comment.error());

    // The signature covers the version, so an older signed release cannot be offered as this
    // one to roll the program back.
    auto signed_text = signed_version(*trusted_comment);
    if (!signed_text)
        return std::unexpected(std::string("the signature's trusted comment names no version"));
    auto signed_v = parse_version(*signed_text);
    auto offered = parse_version(update.version);
    // Equality is by precedence, so build metadata may differ: a signed "2.0.0+b7" matches an
    // offered "2.0.0".
    if (!signed_v || !offered || *signed_v != *offered)
        return std::unexpected(
            fmt::format("the file is signed as version {}, not {}", *signed_text, update.version));
    // download does not rely on check having run: the signed version itself must be above the
    // running one.
    if (*signed_v <= running_)
        return std::unexpected(fmt::format("the signed version {} is not newer than {}",
                                           *signed_text, config_->app_version));
    // The whole executable is held in memory and handed back for install.
    return std::move(reply->body);
}

std::expected<void, std::string> Facility::check_replaceable() const {
    const fs::path& target = options_.install_path;
    struct stat st {};
    // stat follows symbolic links, so the owner tested is that of the file the path resolves to.
    if (::stat(target.c_str(), &st) != 0)
        return std::unexpected(fmt::format("{}: {}", target.string(), errno_text(errno)));
    const fs::path folder = target.parent_path();
    std::string reason;
    // The owner must be the effective user, and the folder must grant write and search, which both
    // creating the temporary file and the rename need.
    if (st.st_uid != ::geteuid())
        reason = fmt::format("{} belongs to another user", target.string());
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        reason = fmt::format("this user cannot write {}", folder.string());
    else
        return {};
    return std::unexpected(reason + "; a packaged install is updated through its package");
}

std::expected<void, std::string> Facility::install(std::string_view bytes) {
    // Repeated here because install may be called without the task's earlier check.
    if (auto replaceable = check_replaceable(); !replaceable) return replaceable;
    const fs::path& target = options_.install_path;
    // Beside the target, so the rename stays on one file system and replaces it in one step;
    // the old executable stays intact until then. The file stays locked while it is written, so
    // a leftover of an install that crashed is told from one in progress.
    const std::string prefix = "." + target.filename().string() + ".update-";
    // The predicate matches only names that start with the prefix and go on past it, so the target
    // itself and unrelated dot files are not touched.
    remove_unlocked_leftovers(target.parent_path(), [&](std::string_view name) {
        return name.starts_with(prefix) && name.size() > prefix.size();
    });
    auto temp = create_locked_file(target.parent_path(), prefix);
    if (!temp) return std::unexpected(temp.error());
    // Every failure after creation unlinks the partial file, so no half-written copy survives a
    // handled error.
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        ::unlink(temp->path.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(temp->fd.get(), bytes); !written) return fail(written.error());
    // Mode and fsync come before the rename, so the target name never points at a file that is not
    // executable or whose contents were not yet flushed.
    if (::fchmod(temp->fd.get(), 0755) != 0 || ::fsync(temp->fd.get()) != 0)
        return fail(errno_text(errno));
    // rename swaps the directory entry in one step; a process already running the old file keeps
    // its contents.
    if (::rename(temp->path.c_str(), target.c_str()) != 0)
        return fail(fmt::format("{}: {}", target.string(), errno_text(errno)));
    return {};
}

} // namespace updater

// Any exception the task throws is caught here and logged as a failed check, so it does not
// propagate out of the task.
void check_and_download(App& app) {
    catch_at_boundary([&] { check_and_download(app, updater::default_options()); },
                      [](std::string_view words) {
                          log_error(fmt::format("[Mavu] Update check failed: {}", words));
                      });
}

void check_and_download(App& app, updater::Options options) {
    // The configured delay comes first, before any network traffic.
    std::this_thread::sleep_for(app.config.timings.update_check_delay);

    auto facility = updater::Facility::create(app.config, std::move(options));
    if (!facility) {
        log_error(fmt::format("[Mavu] Updater init error: {}", facility.error()));
        return;
    }
    auto update = facility->check();
    if (!update) {
        log_error(fmt::format("[Mavu] Update check failed: {}", update.error()));
        return;
    }
    // Success without an update: the feed answered 204, or its offer was not newer than the
    // running version.
    if (!*update) {
        log_info("[Mavu] App is up to date");
        return;
    }
    const std::string& version = (*update)->version;
    // Not worth a download: the install would fail.
    if (auto replaceable = facility->check_replaceable(); !replaceable) {
        log_error(
            fmt::format("[Mavu] Update v{} cannot be installed: {}", version, replaceable.error()));
        return;
    }
    log_info(fmt::format("[Mavu] Update available: v{} — downloading in background...", version));

    auto bytes = facility->download(**update);
    // A download error is carried into the same result type as an install error, so the one branch
    // below logs either.
    auto installed = bytes ? facility->install(*bytes)
                           : std::expected<void, std::string>(std::unexpect, bytes.error());
    if (!installed) {
        log_error(fmt::format("[Mavu] Update download failed: {}", installed.error()));
        return;
    }
    log_info(fmt::format("[Mavu] Update v{} ready — waiting for restart", version));
    (void)app.handle.emit("update-ready", version);
}

void on_update_ready(App& app, const std::string& payload) {
    // The payload is taken as a quoted string: leading and trailing quote marks are stripped, so
    // "\"2.1.0\"" gives 2.1.0, and an empty or all-quote payload gives an empty version.
    std::size_t begin = payload.find_first_not_of('"');
    std::string version = begin == std::string::npos
                              ? std::string()
                              : payload.substr(begin, payload.find_last_not_of('"') - begin + 1);
    log_info(fmt::format("[Mavu] Update v{} downloaded — enabling restart item", version));
    (void)app.handle.set_menu_item(tray::menu_id::RESTART_TO_UPDATE, true,
                                   fmt::format("Restart to Update (v{})", version));
    (void)app.handle.set_tray_tooltip(fmt::format("Mavu — v{} ready to install", version));
}
