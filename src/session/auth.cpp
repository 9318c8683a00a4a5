/*
 * Keeps the signed-in session in a JSON file across runs. load_credentials reads the file, checks
 * that it is UTF-8 and passes it to parse_record. parse_record rejects duplicate top-level keys,
 * needs string token and workspace_id, and accepts a name that is a string, null or absent.
 * save_credentials_with_name holds an exclusive lock on the folder, removes temporary files a
 * crashed save left, and swaps the new file in by rename. At start-up, restore_session copies a
 * loaded record into the shared session only when its token starts with the configured prefix;
 * otherwise it deletes the file.
 */
#include "session/auth.h"

#include "config.h"
#include "log.h"
#include "state.h"
#include "types.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <ios>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace auth {

namespace {

constexpr std::string_view TEMP_PREFIX = "credentials.json.tmp.";

std::string errno_text(int err) {
    return std::strerror(err);
}

// Thrown from the parser callback to abort parsing, and caught apart from the library's exceptions
// so that its own message is returned.
struct DuplicateMember : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::expected<StoredCredentials, std::string> parse_record(const std::string& text) {
    // The parser would skip a leading byte order mark, but it is not JSON white space.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("expected a JSON value at line 1, column 1"));
    // Holds the keys seen at depth 1 only, so nested objects may repeat keys. For example,
    // {"token":"a","token":"b"} fails with duplicate field `token`.
    std::set<std::string> seen;
    auto reject_duplicates = [&](int depth, nlohmann::json::parse_event_t event,
                                 nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            std::string key = parsed.get<std::string>();
            if (!seen.insert(key).second) throw DuplicateMember("duplicate field `" + key + "`");
        }
        // Returning true keeps every value: the callback only watches keys and never filters the
        // parse.
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, reject_duplicates);
    } catch (const DuplicateMember& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Valid JSON that is not an object, such as [] or 3, is rejected here.
    if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object"));

    // A missing member gives "missing field" and a non-string one gives "not a string". token is
    // checked before workspace_id, so only the first failure is reported.
    auto required = [&](const char* key) -> std::expected<std::string, std::string> {
        auto it = doc.find(key);
        if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string())
            return std::unexpected(fmt::format("field `{}` is not a string", key));
        return it->get<std::string>();
    };
    auto token = required("token");
    if (!token) return std::unexpected(token.error());
    auto workspace = required("workspace_id");
    if (!workspace) return std::unexpected(workspace.error());

    // An absent name and a JSON null both leave name empty, which matches what a save writes for
    // no name. Other members are ignored.
    StoredCredentials record{*token, *workspace, std::nullopt};
    if (auto it = doc.find("name"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("field `name` is not a string"));
        record.name = it->get<std::string>();
    }
    return record;
}

// Serialises saves of this process and of other copies of the program, so that a temporary
// file left behind by a crash can be removed without racing a save in progress.
class FolderLock {
public:
    // If the folder cannot be opened, no lock is taken and the save goes on unlocked. Otherwise
    // flock blocks until other holders let go, and the lock lasts until fd_ closes when the object
    // is destroyed.
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_) ::flock(fd_.get(), LOCK_EX);
    }

private:
    UniqueFd fd_;
};

// Must run under FolderLock. Errors, including an unreadable folder, are swallowed through ec.
void remove_leftover_temp_files(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().starts_with(TEMP_PREFIX)) fs::remove(entry.path(), ec);
    }
}

} // namespace

fs::path credentials_file() {
    fs::path base = data_dir().value_or(temp_dir());
    fs::path folder = base / "mavu-recorder";
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder / "credentials.json";
}

std::expected<std::optional<StoredCredentials>, std::string> load_credentials() {
    fs::path path = credentials_file();
    struct stat st {};
    // Any stat failure counts as no file, so the caller sees a signed-out state rather than an
    // error.
    if (::stat(path.c_str(), &st) != 0) return std::optional<StoredCredentials>{};

    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_text(errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("failed to read the credentials file"));
    std::string text = buf.str();
    // Checked before parsing, so bad bytes give this message and not the parser's.
    if (!is_valid_utf8(text))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));

    auto record = parse_record(text);
    if (!record) return std::unexpected(record.error());
    return std::optional<StoredCredentials>(std::move(*record));
}

std::expected<void, std::string>
save_credentials_with_name(const std::string& token, const std::string& workspace_id,
                           const std::optional<std::string>& name) {
    nlohmann::ordered_json record;
    record["token"] = token;
    record["workspace_id"] = workspace_id;
    record["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    // Indent -1 gives compact output; the replace handler substitutes invalid UTF-8 in the strings
    // instead of throwing.
    std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    fs::path path = credentials_file();
    fs::path folder = path.parent_path();
    // Held until return, covering the cleanup, the write and the rename.
    FolderLock lock(folder);
    remove_leftover_temp_files(folder);

    // The new contents go to a private temporary file first and replace the old file in one
    // rename, so a save cut short never leaves a truncated file behind.
    std::string temp = (folder / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
    // The name keeps TEMP_PREFIX, so a later save's cleanup can find it if this save dies before
    // the rename.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(errno_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(err));
    };
    // Owner-only access is set before any token bytes are written.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(errno);
    if (auto w = write_all(fd.get(), text); !w) {
        ::unlink(temp.c_str());
        return w;
    }
    // Flushing before the rename means the renamed file already has its contents on disk.
    if (::fsync(fd.get()) != 0) return fail(errno);
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    // Syncing the folder makes the rename itself durable. A failure here is ignored because the
    // new file is already in place.
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return {};
}

void clear_credentials() {
    std::error_code ec;
    fs::remove(credentials_file(), ec);
}

void restore_session(state::AppState& state, const Config& config) {
    auto loaded = load_credentials();
    // An unreadable or invalid file leaves the session unchanged and the file in place; only a
    // token without the prefix deletes it.
    if (!loaded || !*loaded) return;
    StoredCredentials& record = **loaded;
    const std::string& prefix = config.api_token_prefix;
    if (record.token.size() < prefix.size() ||
        record.token.compare(0, prefix.size(), prefix) != 0) {
        log_info("[Mavu] Clearing stale Clerk JWT — re-sign-in required for persistent API token");
        clear_credentials();
        return;
    }
    // All three fields are written while the session guard is held.
    auto session = state.session.lock();
    session->token = std::move(record.token);
    session->workspace_id = std::move(record.workspace_id);
    session->name = std::move(record.name);
}

} // namespace auth
