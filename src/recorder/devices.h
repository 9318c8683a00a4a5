// Device, window, display and permission queries: each runs the capture helper once with one
// option and turns the lines it recognises into values for the pages. Area picking reads its
// rectangle from the same kind of run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder::devices {

struct DeviceEntry {
    std::string id;
    bool is_default = false;
    std::string name;
    bool operator==(const DeviceEntry&) const = default;
};

struct WindowEntry {
    std::string app;
    std::uint32_t id = 0; // 0 when the helper's id is no unsigned 32-bit decimal number
    std::string resolution;
    std::string title;
    bool operator==(const WindowEntry&) const = default;
};

struct DisplayEntry {
    std::string id; // as the helper printed it
    std::string name;
    std::string resolution;
    bool operator==(const DisplayEntry&) const = default;
};

struct PermissionStates {
    std::string camera = "unknown";
    std::string mic = "unknown";
    std::string screen = "unknown";
    bool operator==(const PermissionStates&) const = default;
};

struct AreaRect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const AreaRect&) const = default;
};

void to_json(nlohmann::json& j, const DeviceEntry& e);
void to_json(nlohmann::json& j, const WindowEntry& e);
void to_json(nlohmann::json& j, const DisplayEntry& e);
void to_json(nlohmann::json& j, const PermissionStates& p);
void to_json(nlohmann::json& j, const AreaRect& r);

using Lines = std::vector<std::string>;

// Runs the helper to its end with these arguments and an empty standard input; its standard
// output as lines (invalid UTF-8 replaced). Standard error and the exit status are ignored; the
// error is the system's text when the helper cannot be run.
std::expected<Lines, std::string> run_capture_helper(const std::filesystem::path& helper,
                                                     const std::vector<std::string>& args);
std::expected<Lines, std::string> run_capture_query(const std::filesystem::path& helper,
                                                    std::string_view option);

std::optional<DeviceEntry> parse_camera_line(std::string_view line);
std::optional<DeviceEntry> parse_audio_input_line(std::string_view line);
std::optional<WindowEntry> parse_window_line(std::string_view line);
// `number` is the line's place among the display lines, counting skipped ones.
std::optional<DisplayEntry> parse_display_line(std::string_view line, unsigned number);
std::vector<DisplayEntry> parse_display_lines(const Lines& lines);
PermissionStates parse_permission_lines(const Lines& lines);
// True when one line is exactly granted_line.
bool parse_access_lines(const Lines& lines, std::string_view granted_line);
// One comma-separated piece of an area line: trimmed, then a signed 32-bit decimal number.
std::optional<std::int32_t> parse_area_part(std::string_view piece);
// The first "AREA:" line with exactly four numbers among its pieces.
std::optional<AreaRect> parse_area_lines(const Lines& lines);

using Helper = std::filesystem::path;
std::expected<std::vector<DeviceEntry>, std::string> list_cameras(const Helper& helper);
std::expected<std::vector<DeviceEntry>, std::string> list_audio_devices(const Helper& helper);
std::expected<std::vector<WindowEntry>, std::string> list_windows(const Helper& helper);
std::expected<std::vector<DisplayEntry>, std::string> list_displays(const Helper& helper);
std::expected<PermissionStates, std::string> check_permissions(const Helper& helper);
std::expected<bool, std::string> request_mic_access(const Helper& helper);
std::expected<bool, std::string> request_camera_access(const Helper& helper);
std::expected<bool, std::string> request_screen_access(const Helper& helper);
// The first window that is not one of the program's own.
std::expected<std::optional<WindowEntry>, std::string> get_frontmost_window(const Helper& helper);

} // namespace recorder::devices
