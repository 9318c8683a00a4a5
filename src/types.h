// Shared value types of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Status of the one recording the program runs at a time.
enum class RecordingState : std::uint8_t { Idle = 0, Recording = 1, Paused = 2, Stopping = 3 };

std::string_view recording_state_name(RecordingState s);

struct AreaCrop {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const AreaCrop&) const = default;
};

struct RecordingSettings {
    std::uint32_t fps = 60;
    bool mic_enabled = true;
    bool system_audio_enabled = true;
    bool cursor_tracking_enabled = true;
    bool webcam_enabled = false;
    std::optional<std::string> mic_device_id;
    std::optional<std::string> camera_device_id;
    std::optional<AreaCrop> area_crop;
};

// The signed-in session.
struct AuthInfo {
    std::optional<std::string> token;
    std::optional<std::string> workspace_id;
    std::optional<std::string> name;
};

// The credentials file's record; fields in the order they are written.
struct StoredCredentials {
    std::string token;
    std::string workspace_id;
    std::optional<std::string> name;
    bool operator==(const StoredCredentials&) const = default;
};

enum class CursorShape : std::uint8_t {
    Arrow = 0,
    IBeam = 1,
    PointingHand = 2,
    Crosshair = 3,
    OpenHand = 4,
    ClosedHand = 5,
    ResizeLeft = 6,
    ResizeRight = 7,
    ResizeUp = 8,
    ResizeDown = 9,
    ResizeLeftRight = 10,
    ResizeUpDown = 11,
    ResizeNWSE = 12,
    ResizeNESW = 13,
    Move = 14,
    NotAllowed = 15,
    Help = 16,
    ZoomIn = 17,
    ZoomOut = 18,
    ContextualMenu = 19,
    Unknown = 255,
};

// The variant's own name, as shape-change log lines print it.
std::string_view cursor_shape_name(CursorShape s);

// One cursor sample: milliseconds on the cursor clock, position, shape and left button. While
// the tracker samples, the position is in global display coordinates (origin at the main
// display's top-left corner); once a recording has stopped, the time counts from the first video
// frame and the position is on the recorded display, relative to its top-left corner.
struct CursorEvent {
    double time_ms = 0;
    double x = 0;
    double y = 0;
    CursorShape shape = CursorShape::Arrow;
    bool pressed = false;
    bool operator==(const CursorEvent&) const = default;
};

struct CursorRecording {
    std::vector<CursorEvent> events;
    // The recorded display's size, which the positions are scaled against.
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
};

struct LastRecording {
    std::string video_path;
    CursorRecording cursor_track;
    std::optional<std::string> webcam_path;
    double duration_seconds = 0;
};
