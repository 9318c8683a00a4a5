/*
 * Implements discard_recording: it takes the last recording out of the shared state, deletes its
 * files and then shows the toolbar.
 */
#include "commands/discard.h"

#include "app.h"
#include "page_bridge/dispatcher.h"
#include "log.h"
#include "tray/tray.h"

#include <filesystem>
#include <fmt/core.h>
#include <optional>
#include <system_error>
#include <utility>

namespace commands::window {

CommandResult discard_recording(App& app, const Args&, const Caller&) {
    {
        // Held through the deletions, so a publish cannot pick the recording up half deleted.
        auto last = app.state.last_recording.lock();
        // Taking and clearing happen in one step. With no recording nothing is deleted, yet the
        // toolbar is still shown; removal errors are ignored.
        if (auto recording = std::exchange(*last, std::nullopt)) {
            std::error_code ignored;
            std::filesystem::remove(recording->video_path, ignored);
            if (recording->webcam_path) std::filesystem::remove(*recording->webcam_path, ignored);
            log_info(fmt::format("[Mavu] Discarded recording: {}", recording->video_path));
        }
    }
    tray::show_and_focus_toolbar(app);
    return nullptr;
}

} // namespace commands::window
