/*
 * Uploads a recording for an existing content item through the service API and presigned storage
 * URLs. upload_recording_for_content builds one Flow, whose client carries the configured stall
 * limit, and runs the steps in order. It presigns, PUTs and confirms the video, then records it on
 * the content item with a PATCH. The cursor data and the webcam file follow the same presign, PUT
 * and record pattern when present, and a probe comes last. Service calls other than the probe go
 * through send_authed, while storage PUTs carry no token. Any failing step before the probe ends
 * the run with its error text, and progress events mark each stage.
 */
#include "uploader/upload.h"

#include "app.h"
#include "log.h"
#include "types.h"
#include "uploader/cursor_encode.h"
#include "uploader/http.h"
#include "uploader/service.h"
#include "util/held_file.h"
#include "util/process.h"
#include "util/url.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <fmt/core.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

using nlohmann::json;

namespace uploader::upload {

namespace {

// The probe is sent at most this many times, with probe_retry_wait between attempts, so three
// attempts wait twice.
constexpr int PROBE_ATTEMPTS = 3;
constexpr const char* VIDEO_MIME = "video/mp4";

// One run: its inputs and the client it alone uses.
struct Flow {
    App& app;
    // These three are references to the caller's strings; the Flow is a local of
    // upload_recording_for_content and must not outlive that call.
    const std::string& token;
    const std::string& workspace_id;
    const std::string& content_id;
    // One client per run, destroyed with the Flow; every request of the run, storage PUTs
    // included, blocks on it in turn.
    http::Client client;

    // Plain concatenation with no separator handling: paths here start with "/", so a base URL
    // ending in "/" would give "//".
    std::string api(std::string_view path) const {
        return fmt::format("{}{}", app.config.api_base_url, path);
    }
    std::string content_item_url() const {
        return api(fmt::format("/api/workspaces/{}/content/{}", encode_path_segment(workspace_id),
                               encode_path_segment(content_id)));
    }
};

struct Presigned {
    std::string url;
    std::string path; // empty when the reply had none
};

// Callers emit 10, 15, 75 and 85, then 90 only when a webcam file is sent, then 92 and 100, so the
// percentages never decrease within a run.
void emit_progress(Flow& flow, int percent, std::string_view stage) {
    // Nobody listening is no reason to stop an upload.
    (void)flow.app.handle.emit(
        "upload-progress",
        json{{"contentId", flow.content_id}, {"percent", percent}, {"stage", stage}});
}

// The token is always attached and the reply body is capped at API_BODY_LIMIT. A transport
// failure, a 401 or a status from 400 to 599 comes back as an error.
std::expected<http::Response, std::string> send_api(Flow& flow, std::string method, std::string url,
                                                    const json& body) {
    return http::send_authed(flow.client,
                             http::api_request(std::move(method), std::move(url), flow.token, body),
                             flow.app.handle);
}

// Expects {"data":{"presignedUrl":…, "path":…}}. A reply or "data" that is not an object, or a
// missing or non-string presignedUrl, gives missing_url_error. A body that is not JSON or was cut
// at its limit gives parse_json's error instead.
std::expected<Presigned, std::string> read_presign_reply(const http::Response& response,
                                                         std::string_view missing_url_error) {
    auto reply = http::parse_json(response);
    if (!reply) return std::unexpected(reply.error());
    // The returned pointer points into *reply, a local, so it is only used within this function.
    auto member = [&](const char* key) -> const json* {
        if (!reply->is_object()) return nullptr;
        auto data = reply->find("data");
        if (data == reply->end() || !data->is_object()) return nullptr;
        auto it = data->find(key);
        return it == data->end() ? nullptr : &*it;
    };
    const json* url = member("presignedUrl");
    if (url == nullptr || !url->is_string()) return std::unexpected(std::string(missing_url_error));
    const json* path = member("path");
    return Presigned{url->get<std::string>(),
                     path != nullptr && path->is_string() ? path->get<std::string>() : ""};
}

// The video is always announced as video/mp4, whatever the file holds; only the file name differs
// between the recording and the webcam.
std::expected<Presigned, std::string> presign_video(Flow& flow, std::string_view file_name,
                                                    std::string_view missing_url_error) {
    auto response = send_api(flow, "POST", flow.api("/api/upload/presign"),
                             {{"contentId", flow.content_id},
                              {"contentType", VIDEO_MIME},
                              {"fileName", file_name},
                              {"workspaceId", flow.workspace_id}});
    if (!response) return std::unexpected(response.error());
    return read_presign_reply(*response, missing_url_error);
}

// Storage URLs carry their own authorisation: no token, and a 401 is an ordinary failure.
std::expected<void, std::string> put_to_storage(Flow& flow, const std::string& url, http::Body body,
                                                std::string_view content_type) {
    // Content-Length comes from the body, and redirects are followed as the client does for
    // requests without the token. Any status below 400 counts as stored.
    http::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers.emplace_back("Content-Type", std::string(content_type));
    request.body = std::move(body);
    auto response = flow.client.send(request);
    if (!response) return std::unexpected(response.error());
    if (response->is_error()) return std::unexpected(http::status_error(response->status));
    return {};
}

// A held file is sent through a descriptor of its own that shares the open file: the PUT reads
// it at explicit offsets, so the file server's reads of the same file never move under it. A
// file emptied in place since it was picked has nothing of what was picked left to send.
std::expected<http::FileBody, std::string> open_held_file(const HeldFile& held) {
    // The duplicate is close-on-exec, so child processes do not inherit it, and closing it leaves
    // held.fd open.
    UniqueFd fd(::fcntl(held.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    auto size = picked_file_size(fd.get());
    if (!size) return std::unexpected(size.error());
    return http::FileBody{std::move(fd), *size};
}

std::expected<http::FileBody, std::string> open_video(const LocalFile& video) {
    // A LocalFile is either a path, opened here without waiting on a FIFO, or a shared held file.
    if (const auto* path = std::get_if<std::string>(&video)) return http::open_file_body(*path);
    const SharedFile& held = std::get<SharedFile>(video);
    // An empty SharedFile is reported with the system's text for EBADF rather than dereferenced.
    if (!held) return std::unexpected(std::string(std::strerror(EBADF)));
    return open_held_file(*held);
}

// The file is opened (or its held descriptor taken) and sized here and streamed by the PUT, so
// its size never matters for memory; a missing or unreadable file fails before anything is sent.
std::expected<std::uint64_t, std::string> put_file(Flow& flow, const std::string& url,
                                                   std::expected<http::FileBody, std::string> file,
                                                   std::string_view log_format) {
    // An open failure from the caller is returned before anything is logged or sent.
    if (!file) return std::unexpected(file.error());
    // The size is read before the FileBody is moved into the request below.
    std::uint64_t size = file->size;
    // log_format is checked only at run time and has one placeholder, which receives the size:
    // 1048576 gives "Uploading 1048576 bytes...".
    log_info(fmt::format(fmt::runtime(log_format), size));
    if (auto put = put_to_storage(flow, url, std::move(*file), VIDEO_MIME); !put)
        return std::unexpected(put.error());
    return size;
}

std::expected<void, std::string> confirm_upload(Flow& flow, std::string_view file_name,
                                                const std::string& path, std::uint64_t size) {
    // The reply body is not read; only send_authed's status checks decide the outcome.
    auto response = send_api(flow, "POST", flow.api("/api/upload/confirm"),
                             {{"fileName", file_name},
                              {"mimeType", VIDEO_MIME},
                              {"path", path},
                              {"size", size},
                              {"workspaceId", flow.workspace_id}});
    if (!response) return std::unexpected(response.error());
    return {};
}

std::expected<void, std::string> update_content_item(Flow& flow, const json& body) {
    // The reply body is ignored; a PATCH succeeds on any status below 400 other than 401.
    auto response = send_api(flow, "PATCH", flow.content_item_url(), body);
    if (!response) return std::unexpected(response.error());
    return {};
}

// The record written to the content item; the video and the webcam use the same shape under
// different keys.
json uploaded_file(std::string_view file_name, const std::string& path) {
    return {{"filename", file_name}, {"mimeType", VIDEO_MIME}, {"path", path}};
}

// Sends the video file to its presigned URL; answers its size.
std::expected<std::uint64_t, std::string> upload_video_to_s3(Flow& flow, const std::string& url,
                                                             const LocalFile& video) {
    return put_file(flow, url, open_video(video), "[Mavu] Uploading {} bytes...");
}

std::expected<void, std::string> upload_cursor_data(Flow& flow, const CursorRecording& recording) {
    std::vector<std::uint8_t> bytes = cursor_encode::encode_cursor_binary(recording);
    log_info(fmt::format("[Mavu] Cursor data: {} events → {} bytes", recording.events.size(),
                         bytes.size()));

    // Unlike presign_video, this request names no file or content type; the PUT below sends
    // application/octet-stream.
    auto response = send_api(flow, "POST", flow.api("/api/upload/cursor-presign"),
                             {{"contentId", flow.content_id}, {"workspaceId", flow.workspace_id}});
    if (!response) return std::unexpected(response.error());
    auto presigned = read_presign_reply(*response, "No presignedUrl in cursor presign response");
    if (!presigned) return std::unexpected(presigned.error());

    // The encoded bytes are copied into a std::string body, held in memory rather than streamed.
    if (auto put = put_to_storage(flow, presigned->url, std::string(bytes.begin(), bytes.end()),
                                  "application/octet-stream");
        !put)
        return std::unexpected(put.error());
    // An empty path, from a reply without one, is still written as "".
    if (auto r = update_content_item(flow, {{"cursorDataPath", presigned->path}}); !r)
        return std::unexpected(r.error());
    log_info(fmt::format("[Mavu] Cursor data uploaded to {}", presigned->path));
    return {};
}

std::expected<std::string, std::string> upload_webcam_file(Flow& flow,
                                                           const std::string& webcam_path) {
    // Emitted before the presign, so a presign failure leaves progress at 90.
    emit_progress(flow, 90, "Uploading webcam...");
    auto presigned =
        presign_video(flow, "webcam.mp4", "No presignedUrl in webcam presign response");
    if (!presigned) return std::unexpected(presigned.error());

    auto size = put_file(flow, presigned->url, http::open_file_body(webcam_path),
                         "[Mavu] Uploading webcam {} bytes...");
    if (!size) return std::unexpected(size.error());
    if (auto r = confirm_upload(flow, "webcam.mp4", presigned->path, *size); !r)
        return std::unexpected(r.error());
    if (auto r = update_content_item(
            flow, {{"webcamVideo", uploaded_file("webcam.mp4", presigned->path)}});
        !r)
        return std::unexpected(r.error());
    log_info(fmt::format("[Mavu] Webcam uploaded to {}", presigned->path));
    // The storage path may be empty when the presign reply had none.
    return presigned->path;
}

// Asks the service to analyse the video; the only request of the program that is retried.
std::expected<void, std::string> probe_video(Flow& flow, const std::string& video_storage_path) {
    std::string last_error;
    for (int attempt = 1; attempt <= PROBE_ATTEMPTS; ++attempt) {
        // The probe bypasses send_authed so that it can retry transport errors and failure
        // statuses itself; only a 401 ends it at once.
        auto response = flow.client.send(
            http::api_request("POST", flow.api("/api/upload/probe"), flow.token,
                              {{"contentId", flow.content_id}, {"videoPath", video_storage_path}}));
        if (!response) {
            last_error = response.error();
            log_info(fmt::format("[Mavu] Probe attempt {} error: {}", attempt, last_error));
        } else if (response->is_success()) {
            log_info(fmt::format("[Mavu] Video probed successfully (attempt {})", attempt));
            return {};
        } else if (http::check_auth_error(response->status, flow.app.handle)) {
            return std::unexpected(std::string(http::SESSION_EXPIRED));
        } else {
            last_error =
                fmt::format("server returned {}", http::status_line_text(response->status));
            log_info(fmt::format("[Mavu] Probe attempt {} failed: {}", attempt, last_error));
        }
        // No wait after the last attempt.
        if (attempt < PROBE_ATTEMPTS)
            std::this_thread::sleep_for(flow.app.config.timings.probe_retry_wait);
    }
    // Only the last attempt's error is reported: a transport error followed by a 500 and a 503
    // reports the 503.
    return std::unexpected(
        fmt::format("Failed to analyze video after {} attempts: {}", PROBE_ATTEMPTS, last_error));
}

} // namespace

std::expected<UploadResult, std::string>
upload_recording_for_content(App& app, const std::string& token, const std::string& workspace_id,
                             const std::string& content_id, const LocalFile& video,
                             const CursorRecording& cursor_recording,
                             const std::optional<std::string>& webcam_path) {
    // The client has only the stall limit and trusts the system's certificate authorities.
    Flow flow{app, token, workspace_id, content_id,
              http::Client(app.config.timings.transfer_stall_limit)};
    UploadResult result{content_id, {}, std::nullopt};

    emit_progress(flow, 10, "Getting upload URL...");
    auto presigned = presign_video(flow, "recording.mp4", "No presignedUrl in response");
    if (!presigned) return std::unexpected(presigned.error());
    // Set before the video is sent, but the result only reaches the caller when every step before
    // the probe succeeds.
    result.uploaded_video_path = presigned->path;
    emit_progress(flow, 15, "Uploading video...");

    auto size = upload_video_to_s3(flow, presigned->url, video);
    if (!size) return std::unexpected(size.error());
    emit_progress(flow, 75, "Confirming upload...");

    if (auto r = confirm_upload(flow, "recording.mp4", presigned->path, *size); !r)
        return std::unexpected(r.error());
    if (auto r = update_content_item(
            flow, {{"uploadedVideo", uploaded_file("recording.mp4", presigned->path)}});
        !r)
        return std::unexpected(r.error());

    emit_progress(flow, 85, "Uploading cursor data...");
    // With no cursor events nothing is sent, yet progress still shows 85.
    if (!cursor_recording.events.empty())
        if (auto r = upload_cursor_data(flow, cursor_recording); !r)
            return std::unexpected(r.error());

    // Only when a webcam path is given is the webcam uploaded and its path set in the result;
    // otherwise it stays nullopt.
    if (webcam_path) {
        auto webcam = upload_webcam_file(flow, *webcam_path);
        if (!webcam) return std::unexpected(webcam.error());
        result.uploaded_webcam_path = *webcam;
    }

    emit_progress(flow, 92, "Analyzing video...");
    // The probe's outcome changes nothing: the upload itself has succeeded.
    (void)probe_video(flow, result.uploaded_video_path);
    emit_progress(flow, 100, "Done!");
    return result;
}

} // namespace uploader::upload
