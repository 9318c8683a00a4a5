/*
 * Page commands that open the studio web window for a piece of content and upload its video in the
 * background. Both upload commands first create the content on the service. They then serve the
 * local files, open the studio at an address carrying those files' local URLs, and only after that
 * spawn a task that uploads. The task reports its end to the page through notify_studio_result.
 * The token, workspace id and content id are copied into each task. open_studio only opens an
 * address built from the page's ids.
 */
#include "commands/studio.h"

#include "app.h"
#include "app_handle.h"
#include "page_bridge/dispatcher.h"
#include "studio/file_server.h"
#include "log.h"
#include "panels/macos.h"
#include "page_bridge/page_calls.h"
#include "tray/tray.h"
#include "types.h"
#include "uploader/cursor_encode.h"
#include "uploader/http.h"
#include "uploader/service.h"
#include "uploader/upload.h"
#include "util/guarded.h"
#include "util/held_file.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"
#include "util/url.h"
#include "window_labels.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fmt/core.h>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

using nlohmann::json;
namespace fs = std::filesystem;
namespace http = uploader::http;

namespace commands::studio {

namespace {

bool path_exists(const std::string& path) {
    std::error_code ec;
    // An error while checking counts as the file not existing, and nothing is thrown.
    return fs::exists(path, ec);
}

struct Session {
    std::string token;
    std::string workspace_id;
};

std::optional<Session> signed_in_session(App& app) {
    AuthInfo auth = app.state.session.get();
    // Signed in means both the token and the workspace id are present; if either is missing there
    // is no session.
    if (!auth.token || !auth.workspace_id) return std::nullopt;
    return Session{*auth.token, *auth.workspace_id};
}

std::string studio_url(App& app, const Session& session, const std::string& content_id,
                       const std::string& video_url) {
    // The studio address is the content's web address with the local video URL percent-encoded
    // into localVideo; upload_and_open_studio appends localCursor and localWebcam after it.
    return fmt::format("{}?localVideo={}",
                       content_url(app.config.web_base_url, session.workspace_id, content_id),
                       percent_encode(video_url));
}

// The content id comes from the service and becomes part of a local file name: it must not be
// able to name a file elsewhere.
std::expected<fs::path, std::string> cursor_track_path(const std::string& content_id) {
    // Rejecting '/' and NUL keeps the id inside a single file-name component in the temp folder;
    // an id such as abc gives a file named after abc there.
    if (content_id.find('/') != std::string::npos || content_id.find('\0') != std::string::npos)
        return std::unexpected(std::string("the content id cannot be part of a file name"));
    return temp_dir() / fmt::format("mavu-cursor-{}.bin", content_id);
}

// Encodes the cursor track into its file in the temp folder; answers the file's path.
std::expected<fs::path, std::string> write_cursor_track(const std::string& content_id,
                                                        const CursorRecording& recording) {
    auto path = cursor_track_path(content_id);
    // Both failures carry the same prefix, so the page sees one kind of message whichever step
    // failed.
    if (!path) return std::unexpected(fmt::format("Failed to write cursor data: {}", path.error()));
    if (auto written = uploader::cursor_encode::write_cursor_file(*path, recording); !written)
        return std::unexpected(fmt::format("Failed to write cursor data: {}", written.error()));
    return *path;
}

void report_upload_failure(App& app, const std::string& content_id, const std::string& error) {
    log_error(fmt::format("[Mavu] Background upload failed: {}", error));
    // Each failure is both logged and sent to the page for its content id.
    notify_studio_result(app, content_id, error);
}

} // namespace

// The upload commands take no arguments; they work from the last recording or from a picked file.
void add_commands(CommandTable& table) {
    table.push_back({"upload_and_open_studio", CommandKind::Async, {}, upload_and_open_studio});
    table.push_back({"open_studio",
                     CommandKind::Async,
                     {{"workspaceId", ArgType::Text}, {"contentId", ArgType::Text}},
                     open_studio});
    table.push_back({"pick_and_upload_video", CommandKind::Async, {}, pick_and_upload_video});
}

CommandResult upload_and_open_studio(App& app, const Args&, const Caller&) {
    std::optional<LastRecording> recording = app.state.last_recording.get();
    // The checks run before anything is created on the service, in this order: a recording, then a
    // session, then the video file.
    if (!recording) return std::unexpected(std::string("No recording available"));
    auto session = signed_in_session(app);
    if (!session) return std::unexpected(std::string("Not authenticated"));
    if (!path_exists(recording->video_path))
        return std::unexpected(std::string("Video file not found"));

    // Content is created before any file is served, since its id is part of the studio address and
    // of the cursor file name.
    auto content_id = create_content(app, session->token, session->workspace_id,
                                     "Recording " + format_content_date());
    if (!content_id) return std::unexpected(content_id.error());
    log_info(fmt::format("[Mavu] Created content: {} — opening studio instantly", *content_id));

    auto video_url = serve_local_file(recording->video_path);
    if (!video_url) return std::unexpected(video_url.error());
    std::string url = studio_url(app, *session, *content_id, *video_url);

    const CursorRecording& cursor = recording->cursor_track;
    // A track with no events gets no file and no localCursor parameter.
    if (!cursor.events.empty()) {
        auto track = write_cursor_track(*content_id, cursor);
        if (!track) return std::unexpected(track.error());
        auto cursor_url = serve_local_file(track->string());
        if (!cursor_url) return std::unexpected(cursor_url.error());
        url += "&localCursor=" + percent_encode(*cursor_url);
    }
    const std::optional<std::string>& webcam = recording->webcam_path;
    // The webcam joins the address only when its file exists.
    if (webcam && path_exists(*webcam)) {
        auto webcam_url = serve_local_file(*webcam);
        if (!webcam_url) return std::unexpected(webcam_url.error());
        url += "&localWebcam=" + percent_encode(*webcam_url);
    }

    // The studio opens before the upload starts, so the page can play the local files at once.
    if (auto opened = open_or_navigate_studio(app, url); !opened)
        return std::unexpected(opened.error());

    // The task gets the webcam path even when its file is missing: the upload then reports it.
    app.runtime.spawn([&app, token = session->token, workspace_id = session->workspace_id,
                       id = *content_id, recording = std::move(*recording)] {
        // The lambda owns copies of the session values and the id, plus the moved recording,
        // because the task outlives this command.
        upload_and_open_studio_task(app, token, workspace_id, id, recording);
    });
    return json(nullptr);
}

CommandResult open_studio(App& app, const Args& args, const Caller&) {
    // The ids are taken from the page as given; content_url builds the address and
    // open_or_navigate_studio checks that it parses.
    std::string url =
        content_url(app.config.web_base_url, args.text("workspaceId"), args.text("contentId"));
    if (auto opened = open_or_navigate_studio(app, url); !opened)
        return std::unexpected(opened.error());
    return json(nullptr);
}

CommandResult pick_and_upload_video(App& app, const Args&, const Caller&) {
    // The chooser stays open until the user decides; this holds only the command's own task.
    // Meanwhile the toolbar lets it come on top: kept above, it would cover the chooser's path
    // bar with its own "Selecting file..." bar.
    app.handle.set_keep_above(labels::TOOLBAR, false);
    // This blocks until the chooser process ends, and keep-above is restored right after, whether
    // or not the chooser could be run.
    auto chooser = run_process(app.config.file_chooser);
    app.handle.set_keep_above(labels::TOOLBAR, true);
    if (!chooser)
        return std::unexpected(fmt::format("Failed to open file picker: {}", chooser.error()));
    // A chooser that does not succeed, or one that prints only whitespace, answers "cancelled".
    if (!chooser->success()) return std::unexpected(std::string("cancelled"));
    // The chooser's whole output, trimmed, is taken as the path.
    std::string path(trim(utf8_lossy(chooser->stdout_bytes)));
    if (path.empty()) return std::unexpected(std::string("cancelled"));
    // Opened once, now: what the studio plays and what is uploaded is the file that was picked,
    // whatever later happens to its name.
    auto picked = hold_picked_file(path);
    // The file is held before the session check, so a signed-out user first goes through the
    // chooser and only then sees the error.
    if (!picked) return std::unexpected(picked.error());

    auto session = signed_in_session(app);
    if (!session) return std::unexpected(std::string("Not authenticated"));
    auto content_id = create_content(app, session->token, session->workspace_id,
                                     "Upload " + format_content_date());
    if (!content_id) return std::unexpected(content_id.error());

    // The held file, not the path, is what gets served and later uploaded.
    auto video_url = serve_local_file(*picked);
    if (!video_url) return std::unexpected(video_url.error());
    if (auto opened =
            open_or_navigate_studio(app, studio_url(app, *session, *content_id, *video_url));
        !opened)
        return std::unexpected(opened.error());

    app.runtime.spawn([&app, token = session->token, workspace_id = session->workspace_id,
                       id = *content_id, video = std::move(*picked)] {
        // The task receives the held file moved out of this command, along with copies of the
        // session values and id.
        pick_and_upload_video_task(app, token, workspace_id, id, video);
    });
    return json(nullptr);
}

void upload_and_open_studio_task(App& app, const std::string& token,
                                 const std::string& workspace_id, const std::string& content_id,
                                 const LastRecording& recording) {
    log_info(fmt::format("[Mavu] Background upload starting for content {}", content_id));
    // The upload runs inside error_on_escape; its error, or else its success, is sent to the page
    // for this content id.
    auto result = error_on_escape([&] {
        return uploader::upload::upload_recording_for_content(
            app, token, workspace_id, content_id, recording.video_path, recording.cursor_track,
            recording.webcam_path);
    });
    if (!result) return report_upload_failure(app, content_id, result.error());
    log_info(fmt::format("[Mavu] Background upload complete for content {}", content_id));
    notify_studio_result(app, content_id, std::nullopt);
}

void pick_and_upload_video_task(App& app, const std::string& token, const std::string& workspace_id,
                                const std::string& content_id, const SharedFile& video) {
    // A picked file has no cursor track and no webcam video.
    auto result = error_on_escape([&] {
        // This passes an empty cursor track and no webcam path.
        return uploader::upload::upload_recording_for_content(
            app, token, workspace_id, content_id, video, CursorRecording{}, std::nullopt);
    });
    if (!result) return report_upload_failure(app, content_id, result.error());
    notify_studio_result(app, content_id, std::nullopt);
}

std::expected<std::string, std::string> create_content(App& app, const std::string& token,
                                                       const std::string& workspace_id,
                                                       const std::string& name) {
    // The client is built with the configured transfer stall limit.
    http::Client client(app.config.timings.transfer_stall_limit);
    auto response = client.send(
        http::api_request("POST",
                          fmt::format("{}/api/workspaces/{}/content", app.config.api_base_url,
                                      encode_path_segment(workspace_id)),
                          token, {{"isRecorderApp", true}, {"name", name}}));
    // The checks go in order: a network failure, then a status that check_auth_error recognises
    // (answered with the session-expired text), then any other non-success status with an excerpt
    // of the body, then a reply that is not valid JSON.
    if (!response) return std::unexpected(fmt::format("Network error: {}", response.error()));
    if (http::check_auth_error(response->status, app.handle))
        return std::unexpected(std::string(http::SESSION_EXPIRED));
    if (!response->is_success())
        return std::unexpected(fmt::format("Failed to create content ({}): {}", response->status,
                                           http::excerpt(response->body)));
    auto reply = http::parse_json(*response);
    if (!reply) return std::unexpected(fmt::format("Invalid response: {}", reply.error()));

    // This walks data.content.nanoid one key at a time: {"data":{"content":{"nanoid":"x7"}}} gives
    // "x7", while a missing key or a non-object at any level leaves a null pointer.
    const json* id = &*reply;
    for (const char* key : {"data", "content", "nanoid"}) {
        auto it = id->is_object() ? id->find(key) : id->end();
        id = it != id->end() ? &*it : nullptr;
        if (id == nullptr) break;
    }
    // The error shows an excerpt of the whole reply, dumped with invalid UTF-8 replaced so that
    // the dump itself does not throw.
    if (id == nullptr || !id->is_string())
        return std::unexpected(
            fmt::format("No content id in response: {}",
                        http::excerpt(reply->dump(-1, ' ', false, json::error_handler_t::replace))));
    return id->get<std::string>();
}

std::string format_content_date(const std::tm& t) {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Hours map onto a 12-hour clock: 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM, so March 5
    // at 13:07 reads "Mar 05, 01:07 PM".
    int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    // tm_mon is taken modulo 12 to keep the month index inside the table.
    return fmt::format("{} {:02}, {:02}:{:02} {}", MONTHS[t.tm_mon % 12], t.tm_mday, hour12,
                       t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
}

std::string format_content_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills this local struct in the local time zone, rather than returning shared
    // static storage.
    localtime_r(&now, &local);
    return format_content_date(local);
}

std::expected<void, std::string> open_or_navigate_studio(App& app, const std::string& url) {
    // The address must parse as a URI before anything changes on screen, so an invalid one leaves
    // the toolbar as it was.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));

    // The toolbar steps aside while the studio is shown.
    if (app.handle.window_exists(labels::TOOLBAR)) app.handle.hide_window(labels::TOOLBAR);

    WindowSpec spec;
    spec.url = std::string(parsed->buffer());
    spec.remote = true;
    spec.title = "Mavu Studio";
    spec.inner_size = {1400, 900};
    spec.min_size = {900, 600};
    auto shown = tray::show_studio_window(app, std::move(spec));
    if (!shown) {
        // The toolbar shows the error: it must not stay hidden behind a studio that never came.
        tray::show_and_focus_toolbar(app);
        return std::unexpected(shown.error());
    }
    // The studio window's collection behavior is set only when show_studio_window answers true.
    if (*shown) macos::set_studio_collection_behavior(app, labels::STUDIO);
    return {};
}

void notify_studio_result(App& app, const std::string& content_id,
                          const std::optional<std::string>& error) {
    // No error means success and sends upload_complete; an error sends upload_error instead.
    if (!error) {
        page_calls::upload_complete(app.handle, content_id);
        return;
    }
    std::string text = *error;
    // Newlines become spaces so the page receives the error as a single line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    page_calls::upload_error(app.handle, content_id, text);
}

} // namespace commands::studio
