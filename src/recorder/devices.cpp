/*
 * Answers device, window, display, permission and area questions by running the capture helper
 * with one option through run_capture_query and parsing its standard output lines. Each query
 * keeps only lines with its own prefix and silently drops everything else, so stray helper output
 * never becomes an error. An error comes back only when the helper cannot be run. Camera and
 * microphone lists share list_devices; the three access requests share request_access. The to_json
 * overloads give the field names the pages read.
 */
#include "recorder/devices.h"

#include "util/process.h"
#include "util/text.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fmt/core.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace recorder::devices {

namespace {

// Used after a leading "+" has been removed, so that "+" alone or "+-5" is rejected rather than
// handed to from_chars.
bool starts_with_digit(std::string_view text) {
    return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

// The whole text as a decimal number of type T; from_chars alone would stop at the first
// stray character.
template <class T> std::optional<T> whole_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Example: "12a" stops at 'a', so end is short of the text and the result is empty. Empty
    // text, a value out of T's range and, for unsigned T, a leading '-' make from_chars fail and
    // also give nullopt.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An optional leading "+" then digits only; from_chars knows no plus sign.
template <class T> std::optional<T> decimal_with_sign(std::string_view text) {
    // Without this check "+-7" would reach from_chars as "-7" and parse for a signed T. Example:
    // "+42" becomes 42.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (!starts_with_digit(text)) return std::nullopt;
    }
    return whole_number<T>(text);
}

// Expects prefix|id|name|flag. The fourth piece holds the rest of the line and must be exactly "1"
// for the default device. Example: "CAMERA|abc|Front|1" gives id abc, name Front, default true.
// Lines with fewer than four pieces are dropped.
std::optional<DeviceEntry> parse_device_line(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    auto parts = split_n(line, '|', 4);
    if (parts.size() < 4) return std::nullopt;
    return DeviceEntry{std::string(parts[1]), parts[3] == "1", std::string(parts[2])};
}

// Lines that `parse` rejects are skipped. A helper failure is passed through unchanged. The "none"
// entry is appended last and is never the default, so a successful list is never empty.
template <class Parse>
std::expected<std::vector<DeviceEntry>, std::string>
list_devices(const Helper& helper, std::string_view option, Parse parse, std::string none_name) {
    auto lines = run_capture_query(helper, option);
    if (!lines) return std::unexpected(lines.error());
    std::vector<DeviceEntry> entries;
    for (const auto& line : *lines)
        if (auto entry = parse(line)) entries.push_back(std::move(*entry));
    entries.push_back({"none", false, std::move(none_name)});
    return entries;
}

// A run that succeeds but prints no exact granted line counts as refused (false), not as an error.
std::expected<bool, std::string> request_access(const Helper& helper, std::string_view option,
                                                std::string_view granted_line) {
    auto lines = run_capture_query(helper, option);
    if (!lines) return std::unexpected(lines.error());
    return parse_access_lines(*lines, granted_line);
}

} // namespace

// nlohmann finds these overloads by argument-dependent lookup when one of these values is assigned
// to or placed in a json.
void to_json(nlohmann::json& j, const DeviceEntry& e) {
    j = {{"id", e.id}, {"isDefault", e.is_default}, {"name", e.name}};
}
void to_json(nlohmann::json& j, const WindowEntry& e) {
    j = {{"app", e.app}, {"id", e.id}, {"resolution", e.resolution}, {"title", e.title}};
}
void to_json(nlohmann::json& j, const DisplayEntry& e) {
    j = {{"id", e.id}, {"name", e.name}, {"resolution", e.resolution}};
}
void to_json(nlohmann::json& j, const PermissionStates& p) {
    j = {{"camera", p.camera}, {"mic", p.mic}, {"screen", p.screen}};
}
void to_json(nlohmann::json& j, const AreaRect& r) {
    j = {{"h", r.h}, {"w", r.w}, {"x", r.x}, {"y", r.y}};
}

std::expected<Lines, std::string> run_capture_helper(const std::filesystem::path& helper,
                                                     const std::vector<std::string>& args) {
    // The helper path is argv[0]; the arguments follow in their given order.
    std::vector<std::string> argv{helper.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto output = run_process(argv);
    if (!output) return std::unexpected(output.error());
    return split_lines(utf8_lossy(output->stdout_bytes));
}

std::expected<Lines, std::string> run_capture_query(const std::filesystem::path& helper,
                                                    std::string_view option) {
    return run_capture_helper(helper, {std::string(option)});
}

std::optional<DeviceEntry> parse_camera_line(std::string_view line) {
    return parse_device_line(line, "CAMERA|");
}

std::optional<DeviceEntry> parse_audio_input_line(std::string_view line) {
    return parse_device_line(line, "AUDIO_INPUT|");
}

// "WINDOW:" id ":" application ":" title ":" resolution. A title may hold colons and so may
// come with any number of them: the application runs to the first colon after the id, the
// resolution follows the last one, and the title is everything between.
std::optional<WindowEntry> parse_window_line(std::string_view line) {
    // Example: "WINDOW:42:Editor:a:b:1920x1080" gives id 42, app Editor, title "a:b" and
    // resolution 1920x1080. A rest with no colon has no resolution, so the line is dropped. An id
    // like "x9" does not drop the line; it becomes 0.
    if (!line.starts_with("WINDOW:")) return std::nullopt;
    auto parts = split_n(line, ':', 4);
    if (parts.size() < 4) return std::nullopt;
    std::string_view rest = parts[3];
    std::size_t last = rest.rfind(':');
    if (last == std::string_view::npos) return std::nullopt;
    return WindowEntry{std::string(parts[2]),
                       decimal_with_sign<std::uint32_t>(parts[1]).value_or(0),
                       std::string(rest.substr(last + 1)), std::string(rest.substr(0, last))};
}

std::optional<DisplayEntry> parse_display_line(std::string_view line, unsigned number) {
    if (!line.starts_with("DISPLAY:")) return std::nullopt;
    // Splits on every colon; pieces after the third are ignored.
    auto parts = split_n(line, ':');
    if (parts.size() < 3) return std::nullopt;
    return DisplayEntry{std::string(parts[1]), fmt::format("Display {}", number),
                        std::string(parts[2])};
}

std::vector<DisplayEntry> parse_display_lines(const Lines& lines) {
    std::vector<DisplayEntry> entries;
    unsigned number = 0;
    // The number counts malformed DISPLAY lines too. Good, bad, good lines give "Display 1" and
    // "Display 3".
    for (const auto& line : lines) {
        if (!line.starts_with("DISPLAY:")) continue;
        if (auto entry = parse_display_line(line, ++number)) entries.push_back(std::move(*entry));
    }
    return entries;
}

PermissionStates parse_permission_lines(const Lines& lines) {
    PermissionStates states;
    // Each value is the untrimmed text after the prefix, and a later line for the same permission
    // replaces an earlier one. A permission never mentioned stays "unknown".
    for (std::string_view line : lines) {
        if (line.starts_with("PERM_CAMERA:"))
            states.camera = line.substr(std::string_view("PERM_CAMERA:").size());
        else if (line.starts_with("PERM_MIC:"))
            states.mic = line.substr(std::string_view("PERM_MIC:").size());
        else if (line.starts_with("PERM_SCREEN:"))
            states.screen = line.substr(std::string_view("PERM_SCREEN:").size());
    }
    return states;
}

bool parse_access_lines(const Lines& lines, std::string_view granted_line) {
    for (const auto& line : lines)
        if (line == granted_line) return true;
    return false;
}

std::optional<std::int32_t> parse_area_part(std::string_view piece) {
    return decimal_with_sign<std::int32_t>(trim(piece));
}

std::optional<AreaRect> parse_area_lines(const Lines& lines) {
    for (std::string_view line : lines) {
        if (!line.starts_with("AREA:")) continue;
        std::vector<std::int32_t> numbers;
        // Pieces that fail to parse are skipped instead of spoiling the line. "AREA: 10, -20, 300,
        // 200" gives x 10, y -20, w 300, h 200, and "AREA:1,x,2,3,4" also gives four numbers. A
        // line with any other count is passed over for the next AREA line.
        for (auto piece : split_n(line.substr(5), ','))
            if (auto n = parse_area_part(piece)) numbers.push_back(*n);
        if (numbers.size() == 4) return AreaRect{numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    return std::nullopt;
}

std::expected<std::vector<DeviceEntry>, std::string> list_cameras(const Helper& helper) {
    return list_devices(helper, "--list-cameras", parse_camera_line, "No Camera");
}

std::expected<std::vector<DeviceEntry>, std::string> list_audio_devices(const Helper& helper) {
    return list_devices(helper, "--list-audio-inputs", parse_audio_input_line, "No Microphone");
}

// Windows keep the helper's order, which get_frontmost_window relies on.
std::expected<std::vector<WindowEntry>, std::string> list_windows(const Helper& helper) {
    auto lines = run_capture_query(helper, "--list-windows");
    if (!lines) return std::unexpected(lines.error());
    std::vector<WindowEntry> entries;
    for (const auto& line : *lines)
        if (auto entry = parse_window_line(line)) entries.push_back(std::move(*entry));
    return entries;
}

std::expected<std::vector<DisplayEntry>, std::string> list_displays(const Helper& helper) {
    auto lines = run_capture_query(helper, "--list-displays");
    if (!lines) return std::unexpected(lines.error());
    return parse_display_lines(*lines);
}

std::expected<PermissionStates, std::string> check_permissions(const Helper& helper) {
    auto lines = run_capture_query(helper, "--check-permissions");
    if (!lines) return std::unexpected(lines.error());
    return parse_permission_lines(*lines);
}

// Each request runs the helper once; whatever the helper does to ask is its own affair, and only
// its printed granted line is read here.
std::expected<bool, std::string> request_mic_access(const Helper& helper) {
    return request_access(helper, "--request-mic", "MIC_ACCESS:granted");
}

std::expected<bool, std::string> request_camera_access(const Helper& helper) {
    return request_access(helper, "--request-camera", "CAMERA_ACCESS:granted");
}

std::expected<bool, std::string> request_screen_access(const Helper& helper) {
    return request_access(helper, "--request-screen-access", "SCREEN_ACCESS:granted");
}

// "Frontmost" is only the first entry in the helper's listing whose app is not one of these two
// names. An empty or all-own list gives nullopt, not an error.
std::expected<std::optional<WindowEntry>, std::string> get_frontmost_window(const Helper& helper) {
    auto windows = list_windows(helper);
    if (!windows) return std::unexpected(windows.error());
    for (auto& w : *windows)
        if (w.app != "Mavu" && w.app != "mavu-recorder") return std::move(w);
    return std::nullopt;
}

} // namespace recorder::devices
