// Publishing: a content item on the service for the last recording or a picked video file, the
// studio window at that item playing the local files through the local file server, and the
// background upload whose result the studio page is told.
#pragma once

#include "page_bridge/dispatcher.h"
#include "types.h"
#include "util/held_file.h"

#include <ctime>
#include <expected>
#include <optional>
#include <string>

namespace commands::studio {

// Adds this module's page commands to the table.
void add_commands(CommandTable& table);

// ---- page commands
CommandResult upload_and_open_studio(App& app, const Args& args, const Caller& caller);
CommandResult open_studio(App& app, const Args& args, const Caller& caller);
CommandResult pick_and_upload_video(App& app, const Args& args, const Caller& caller);

// ---- background tasks: upload, then tell the studio page
// The recording is the stopped one the command found, taken as it was then.
void upload_and_open_studio_task(App& app, const std::string& token,
                                 const std::string& workspace_id, const std::string& content_id,
                                 const LastRecording& recording);
void pick_and_upload_video_task(App& app, const std::string& token, const std::string& workspace_id,
                                const std::string& content_id, const SharedFile& video);

// ---- shared steps
// Creates a content item with that name in the workspace; answers its id.
std::expected<std::string, std::string> create_content(App& app, const std::string& token,
                                                       const std::string& workspace_id,
                                                       const std::string& name);
// "Mar 07, 09:05 PM": English month names and AM/PM whatever the user's locale.
std::string format_content_date(const std::tm& local_time);
std::string format_content_date(); // the current local time
// Opens the "studio" window at the URL, or navigates the open one; hides the toolbar either way.
std::expected<void, std::string> open_or_navigate_studio(App& app, const std::string& url);
// Calls the studio page's __onUploadComplete, or __onUploadError with the error text; while the
// studio window is loading a page, the call waits until that page has loaded.
void notify_studio_result(App& app, const std::string& content_id,
                          const std::optional<std::string>& error);

} // namespace commands::studio
