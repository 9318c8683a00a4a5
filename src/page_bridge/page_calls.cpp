#include "page_bridge/page_calls.h"

#include "app_handle.h"
#include "util/text.h"
#include "window_labels.h"

#include <fmt/core.h>
#include <string>
#include <string_view>

namespace page_calls {

namespace {

void call(AppHandle& handle, const std::string& label, const std::string& script) {
    if (handle.window_exists(label)) handle.eval(label, script);
}

// For the page a window is loading, when it is loading one; see AppHandle::eval_after_load.
void call_after_load(AppHandle& handle, const std::string& label, const std::string& script) {
    if (handle.window_exists(label)) handle.eval_after_load(label, script);
}

} // namespace

std::string guarded_call(std::string_view name, std::string_view arguments) {
    return fmt::format("window.{0} && window.{0}({1})", name, arguments);
}

std::string quoted(std::string_view text) {
    return fmt::format("'{}'", escape_single_quotes(text));
}

void recording_started(AppHandle& handle) {
    call(handle, labels::TOOLBAR, guarded_call("__onRecordingStarted"));
}

void auth_success(AppHandle& handle) {
    call(handle, labels::TOOLBAR, guarded_call("__onAuthSuccess"));
}

void auth_expired(AppHandle& handle) {
    call(handle, labels::TOOLBAR, guarded_call("__onAuthExpired"));
}

void mic_level(AppHandle& handle, std::string_view level_text) {
    call(handle, labels::TOOLBAR, guarded_call("__onMicLevel", level_text));
}

void recording_ended(AppHandle& handle, std::string_view reason,
                     const nlohmann::json& recording) {
    const nlohmann::json info{{"reason", reason}, {"recording", recording}};
    // ASCII only, so the object is script text whatever the path holds.
    call(handle, labels::TOOLBAR,
         guarded_call("__onRecordingEnded",
                      info.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)));
}

void recording_warning(AppHandle& handle, std::string_view text) {
    call(handle, labels::TOOLBAR, guarded_call("__onRecordingWarning", quoted(text)));
}

// Upload results are for the page that shows the content: while the studio loads, they wait
// for the new page rather than reach the one it replaces.
void upload_complete(AppHandle& handle, std::string_view content_id) {
    call_after_load(handle, labels::STUDIO, guarded_call("__onUploadComplete", quoted(content_id)));
}

void upload_error(AppHandle& handle, std::string_view content_id, std::string_view error) {
    call_after_load(handle, labels::STUDIO,
                    guarded_call("__onUploadError",
                                 fmt::format("{}, {}", quoted(content_id), quoted(error))));
}

} // namespace page_calls
