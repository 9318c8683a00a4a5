#include "queries.h"

#include "cameras.h"
#include "options.h"
#include "output.h"
#include "pulse.h"
#include "x11.h"
#include "x11_monitors.h"

#include <chrono>
#include <string>

namespace mavu {
namespace {

using namespace std::chrono_literals;

// The program waits for queries while its window is blocked; a server that does not answer
// quickly is as good as none.
constexpr auto kPulseTimeout = 2s;

// Device fields are joined by '|'; keep names to one field on one line.
std::string device_field(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (c != '|') {
            out += c;
        }
    }
    return out;
}

int list_cameras_query() {
    bool first = true;
    for (const CameraDevice& camera : list_cameras()) {
        emit_line("CAMERA|" + device_field(camera.path) + "|" + device_field(camera.name) + "|" +
                  (first ? "1" : "0"));
        first = false;
    }
    return 0;
}

int list_audio_inputs_query() {
    auto client = pulse::Client::connect("mavu-capture", kPulseTimeout);
    if (!client) {
        warn(client.error());
        return 1;
    }
    auto server = (*client)->server_info();
    auto sources = (*client)->sources();
    if (!server || !sources) {
        warn(!server ? server.error() : sources.error());
        return 1;
    }
    for (const auto& source : *sources) {
        // Monitors replay what is playing; they are system sound, not microphones.
        if (source.is_monitor) {
            continue;
        }
        emit_line("AUDIO_INPUT|" + device_field(source.name) + "|" +
                  device_field(source.description) + "|" +
                  (source.name == server->default_source ? "1" : "0"));
    }
    return 0;
}

int list_windows_query() {
    auto display = x11::open_display();
    if (!display) {
        warn(display.error());
        return 1;
    }
    for (const auto& window : x11::list_windows(display->get())) {
        emit_line("WINDOW:" + std::to_string(window.id) + ":" + window.app + ":" + window.title +
                  ":" + std::to_string(window.width) + "x" + std::to_string(window.height));
    }
    return 0;
}

int list_displays_query() {
    auto display = x11::open_display();
    if (!display) {
        warn(display.error());
        return 1;
    }
    for (const auto& monitor : x11_monitors::list(display->get())) {
        emit_line("DISPLAY:" + std::to_string(monitor.id) + ":" + std::to_string(monitor.width) +
                  "x" + std::to_string(monitor.height));
    }
    return 0;
}

// Linux asks no consent for the microphone or camera; the X display's windows can be recorded
// whenever it can be opened.
bool screen_accessible() {
    return x11::open_display().has_value();
}

// The screen itself only on an X11 session: XWayland has no picture of a Wayland desktop.
bool screen_recordable() {
    auto display = x11::open_display();
    return display && !x11::is_xwayland(display->get());
}

} // namespace

int run_query(Query query) {
    switch (query) {
    case Query::ListCameras:
        return list_cameras_query();
    case Query::ListAudioInputs:
        return list_audio_inputs_query();
    case Query::ListWindows:
        return list_windows_query();
    case Query::ListDisplays:
        return list_displays_query();
    case Query::CheckPermissions:
        emit_line("PERM_CAMERA:authorized");
        emit_line("PERM_MIC:authorized");
        emit_line(std::string("PERM_SCREEN:") + (screen_recordable() ? "authorized" : "denied"));
        return 0;
    case Query::RequestMic:
        emit_line("MIC_ACCESS:granted");
        return 0;
    case Query::RequestCamera:
        emit_line("CAMERA_ACCESS:granted");
        return 0;
    case Query::RequestScreen:
        // Granted under Wayland too, where the windows of X11 programs can be recorded; the
        // screen and an area are refused when a recording of them starts.
        if (!screen_accessible()) {
            emit_line("SCREEN_ACCESS:denied");
            return 1;
        }
        emit_line("SCREEN_ACCESS:granted");
        return 0;
    }
    return 2;
}

} // namespace mavu
