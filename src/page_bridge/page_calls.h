// The calls native code makes into its pages. Each is a guarded call of a page callback
// ("window.__onName && window.__onName(...)"), so a page that does not define the callback
// ignores it. Outside text (ids, error texts, addresses) is escaped here, and only here, for
// the single-quoted strings of the script. Every call is evaluated only when the window exists,
// posted and not awaited; any thread.
#pragma once

#include "app_handle.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace page_calls {

// "window.__onName && window.__onName(arguments)"; the arguments are script text as given.
std::string guarded_call(std::string_view name, std::string_view arguments = {});
// The text as a single-quoted script string: "'...'" with escape_single_quotes applied.
std::string quoted(std::string_view text);

// ---- the toolbar page
void recording_started(AppHandle& handle);
void auth_success(AppHandle& handle);
// The session ended (the service answered 401); the page signs out.
void auth_expired(AppHandle& handle);
// The microphone's level, already written as a number's script text.
void mic_level(AppHandle& handle, std::string_view level_text);
// A recording ended without the user's stop, or its helper finished it after a fault:
// __onRecordingEnded({reason, recording}), recording the stop's answer for the kept files or
// null when nothing was kept.
void recording_ended(AppHandle& handle, std::string_view reason,
                     const nlohmann::json& recording);
// A loss the recording goes on without (a microphone gone, no sound server).
void recording_warning(AppHandle& handle, std::string_view text);

// ---- the studio page (a page of the service)
void upload_complete(AppHandle& handle, std::string_view content_id);
void upload_error(AppHandle& handle, std::string_view content_id, std::string_view error);

} // namespace page_calls
