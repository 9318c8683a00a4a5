#include "config.h"

#include "build_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <sys/utsname.h>
#include <system_error>
#include <utility>
#include <vector>

namespace {
std::string machine_arch() {
    utsname u{};
    // uname's machine field fills the update feed's {{arch}}; when uname fails the answer is
    // x86_64.
    if (::uname(&u) == 0) return u.machine;
    return "x86_64";
}

// The running program's file; /proc/self/exe itself if it cannot be read, which leaves a helper
// path that does not exist and so a clear "not found" error rather than a search elsewhere.
std::filesystem::path own_executable() {
    std::error_code ec;
    // read_symlink reports failure through ec instead of throwing, so a missing /proc still yields
    // a path.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/proc/self/exe") : path;
}
// Common video names, for a desktop without a MIME database.
constexpr std::string_view FALLBACK_VIDEO_GLOBS[] = {
    "*.mp4", "*.m4v", "*.mov",  "*.qt",   "*.webm", "*.mkv",  "*.avi",   "*.wmv",
    "*.flv", "*.f4v", "*.mpg",  "*.mpeg", "*.mpe",  "*.3gp",  "*.3g2",   "*.ogv",
    "*.ts",  "*.mts", "*.m2ts", "*.vob",  "*.dv",   "*.divx", "*.mjpeg", "*.mjpg",
};

bool is_letter(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

char other_case(char c) {
    const auto u = static_cast<unsigned char>(c);
    return static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
}

// A folder named by an environment variable, when it is set to an absolute path.
std::vector<std::filesystem::path> folders_from(const char* value) {
    std::vector<std::filesystem::path> out;
    // Splits a colon-separated list and keeps only absolute entries: "share::/usr/share" gives
    // just /usr/share, and a null or empty variable gives nothing.
    std::string_view rest = value ? value : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        std::filesystem::path folder(std::string(rest.substr(0, colon)));
        if (folder.is_absolute()) out.push_back(folder);
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return out;
}

struct GlobLine {
    std::string type;
    std::string glob;
};

// The type and glob of each line of a glob file: "weight:type:glob[:flags]".
std::vector<GlobLine> read_glob_file(const std::filesystem::path& file) {
    std::vector<GlobLine> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Comments and blank lines are skipped, as are lines with fewer than two colons; a file
        // that cannot be opened reads as no lines.
        if (line.empty() || line.front() == '#') continue;
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const auto third = line.find(':', second + 1);
        // For "50:video/mp4:*.mp4:cs", first is 2 and second 12, so the type is the nine
        // characters video/mp4 and the glob stops before the third colon: *.mp4.
        lines.push_back({line.substr(first + 1, second - first - 1),
                         line.substr(second + 1, third == std::string::npos ? std::string::npos
                                                                            : third - second - 1)});
    }
    return lines;
}

} // namespace

std::vector<std::filesystem::path> mime_glob_files() {
    std::vector<std::filesystem::path> folders = folders_from(std::getenv("XDG_DATA_HOME"));
    // The user's folder falls back to $HOME/.local/share only when XDG_DATA_HOME names no absolute
    // folder and HOME is itself absolute.
    if (folders.empty()) {
        const char* home = std::getenv("HOME");
        if (home && *home == '/') folders.push_back(std::filesystem::path(home) / ".local/share");
    }
    auto system = folders_from(std::getenv("XDG_DATA_DIRS"));
    if (system.empty()) system = {"/usr/local/share", "/usr/share"};
    folders.insert(folders.end(), system.begin(), system.end());

    std::vector<std::filesystem::path> files;
    for (const auto& folder : folders) {
        // Normalising lets /usr/share/ and /usr/share name one file, so a folder listed twice is
        // not read twice; an error from is_regular_file counts as missing.
        auto file = (folder / "mime" / "globs2").lexically_normal();
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec) &&
            std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    }
    return files;
}

std::string any_case_glob(std::string_view glob) {
    std::string out;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        // An escaped letter becomes a bracket of both cases ("\a" gives "[aA]"); any other escaped
        // character keeps its backslash. A lone trailing backslash falls to the last branch and is
        // copied.
        if (c == '\\' && i + 1 < glob.size()) {
            const char escaped = glob[++i];
            if (is_letter(escaped))
                out += {'[', escaped, other_case(escaped), ']'};
            else
                out += {'\\', escaped};
        } else if (c == '[') {
            // A bracket expression gets the other case of its letters and letter ranges. A ']'
            // right after the opening (and its negation) is a member, not the end.
            std::size_t body = i + 1;
            if (body < glob.size() && (glob[body] == '!' || glob[body] == '^')) ++body;
            // For "[]a]" the search starts after the leading ']', so end is the last ']', members
            // is "]a" and the output is "[]aA]".
            const auto end =
                glob.find(']', body < glob.size() && glob[body] == ']' ? body + 1 : body);
            if (end == std::string_view::npos) {
                out += c; // no expression: a plain '['
                continue;
            }
            const std::string_view members = glob.substr(body, end - body);
            std::string added;
            // An expression holding a class such as [:alpha:] is copied with nothing added.
            if (members.find("[:") == std::string_view::npos) {
                for (std::size_t m = 0; m < members.size(); ++m) {
                    // Trace "[a-c]": members is "a-c", the range test sees '-' at m+1 and adds
                    // "A-C", giving "[a-cA-C]". A range with a non-letter end adds nothing, and a
                    // '-' at the very end is a plain member.
                    const bool range = m + 2 < members.size() && members[m + 1] == '-';
                    if (range) {
                        if (is_letter(members[m]) && is_letter(members[m + 2]))
                            added += {other_case(members[m]), '-', other_case(members[m + 2])};
                        m += 2;
                    } else if (is_letter(members[m])) {
                        added += other_case(members[m]);
                    }
                }
            }
            out += glob.substr(i, end - i);
            out += added;
            out += ']';
            i = end;
        } else if (is_letter(c)) {
            // Lowering first makes 'M' and 'm' both give "[mM]", so globs differing only in case
            // come out equal and the duplicate check in add keeps one.
            const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out += {'[', lower, other_case(lower), ']'};
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> video_name_patterns(const std::vector<std::filesystem::path>& glob_files) {
    std::vector<std::string> patterns;
    auto add = [&patterns](std::string_view glob) {
        // The filter argument separates patterns by spaces and its name by '|'.
        if (glob.empty() || glob.find_first_of(" |") != std::string_view::npos) return;
        std::string pattern = any_case_glob(glob);
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end())
            patterns.push_back(std::move(pattern));
    };
    // Types whose patterns a more important file dropped.
    std::set<std::string> dropped;
    for (const auto& file : glob_files) {
        // Drops found in a file are merged only after it is read, so __NOGLOBS__ removes a type's
        // globs from later, less important files while that same file's own globs for the type are
        // still added.
        std::set<std::string> dropped_here;
        for (const auto& [type, glob] : read_glob_file(file)) {
            if (!type.starts_with("video/") || dropped.contains(type)) continue;
            if (glob == "__NOGLOBS__")
                dropped_here.insert(type);
            else
                add(glob);
        }
        dropped.insert(dropped_here.begin(), dropped_here.end());
    }
    // The built-in list is used only when no file gave a usable video glob, including when there
    // are no glob files at all.
    if (patterns.empty())
        for (std::string_view glob : FALLBACK_VIDEO_GLOBS)
            add(glob);
    return patterns;
}

std::string video_filter_argument(const std::vector<std::string>& patterns) {
    // With patterns *.[mM][pP]4 and *.[oO][gG][vV] this gives "--file-filter=Videos | *.[mM][pP]4
    // *.[oO][gG][vV]".
    std::string argument = "--file-filter=Videos |";
    for (const auto& pattern : patterns)
        argument += " " + pattern;
    return argument;
}

std::filesystem::path capture_helper_beside(const std::filesystem::path& program) {
    // lexically_normal folds any '.' or '..' steps without touching the disk, so the path need not
    // exist.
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
    // The filter is computed once, from the glob files present when the configuration is built.
    c.file_chooser.push_back(video_filter_argument(video_name_patterns(mime_glob_files())));
    return c;
}
