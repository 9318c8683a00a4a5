#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mavu {

enum class CaptureMode { Screen, Window, Area };

struct Crop {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Crop&, const Crop&) = default;
};

struct RecordOptions {
    std::filesystem::path output;
    int fps = 30;
    CaptureMode mode = CaptureMode::Screen;
    std::optional<std::uint32_t> window;
    std::optional<std::uint32_t> display;
    std::optional<Crop> crop;
    bool system_audio = true;
    bool mic = true;
    std::optional<std::string> mic_device;
    bool webcam = false;
    std::optional<std::string> webcam_device;
    std::optional<std::filesystem::path> webcam_output;
};

struct PickAreaOptions {
    std::optional<std::uint32_t> display;
};

struct MicMonitorOptions {
    std::optional<std::string> device;
};

enum class Query {
    ListCameras,
    ListAudioInputs,
    ListWindows,
    ListDisplays,
    CheckPermissions,
    RequestMic,
    RequestCamera,
    RequestScreen,
};

struct ShowHelp {};

using Command = std::variant<RecordOptions, PickAreaOptions, MicMonitorOptions, Query, ShowHelp>;

// Reads the arguments after the program name. The error is a sentence for stderr.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> args);

// The body of each of the helper's programs: the command line is parsed (a bad one is refused
// on stderr with status 2) and `run` gets the command; whatever it throws is reported on stderr
// and ends with status 1.
int run_command_line(int argc, char** argv, const std::function<int(const Command&)>& run);

std::string_view usage_text();

} // namespace mavu
