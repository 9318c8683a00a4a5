// Upload: the service's HTTP API and the upload of a finished recording to it.
//
// The background upload of a finished recording for a content item that already exists: the
// video, the cursor track and the webcam video through presigned storage URLs, each recorded on
// the content item, then a probe of the video; progress goes to the pages as "upload-progress".
#pragma once

#include "app.h"
#include "types.h"
#include "util/held_file.h"

#include <expected>
#include <optional>
#include <string>

namespace uploader::upload {

struct UploadResult {
    std::string content_id;
    std::string uploaded_video_path; // storage path of the video; empty when none was given
    std::optional<std::string> uploaded_webcam_path; // only when a webcam video was uploaded
};


// Runs the whole pipeline on the calling task, one request at a time. The error is the text
// the studio page and the log get. A held video is sent whatever its name has become, but never
// empty ("The selected file is empty").
std::expected<UploadResult, std::string>
upload_recording_for_content(App& app, const std::string& token, const std::string& workspace_id,
                             const std::string& content_id, const LocalFile& video,
                             const CursorRecording& cursor_recording,
                             const std::optional<std::string>& webcam_path);

} // namespace uploader::upload
