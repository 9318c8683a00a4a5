// The background upload against the fake service: requests in order with their exact bodies,
// progress events, failures and the probe's retries.
#include "error_text.h"
#include "fake_service.h"
#include "test_app.h"
#include "uploader/cursor_encode.h"
#include "uploader/upload.h"
#include "util/net.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using fake_service::Reply;
using nlohmann::json;
using uploader::upload::upload_recording_for_content;
namespace svc = fake_service;

namespace {

const std::string SESSION_EXPIRED = "Session expired — please sign in again";
const std::string AUTH_EXPIRED_SCRIPT = "window.__onAuthExpired && window.__onAuthExpired()";

// Byte i of the file is seed plus 7 times i, cut to a char, so the contents change with both
// position and seed; for example, seed 'a' gives 'a', 'h', 'o' for the first three bytes. The same
// bytes are returned so a test can compare them with the body that reached storage.
std::string write_file(const std::filesystem::path& path, std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7);
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

// Two events on a 1440 by 900 screen, the second with PointingHand and a true flag; the cursor
// test expects this recording to encode to 26 bytes.
CursorRecording two_events() {
    return {{{16.7, 720, 450, CursorShape::Arrow, false},
             {40.2, 1440, 0, CursorShape::PointingHand, true}},
            1440,
            900};
}

// A server that takes connections and then neither reads nor answers: a service or a storage
// that has stalled.
class StalledServer {
public:
    // Port 0 lets the kernel choose a free port, which local_port then reads back. The accept
    // thread keeps every connection open in held_, so a client sees a connected peer that never
    // reads or answers, not a refused or reset connection.
    StalledServer() : listener_(*bind_loopback_listener(0)), port_(*local_port(listener_.get())) {
        thread_ = std::thread([this] {
            while (true) {
                // SOCK_CLOEXEC keeps the held sockets out of any processes the app spawns; a
                // failed accept gives an empty UniqueFd, which the next line treats as the end.
                UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn) return; // shut down
                // held_ is touched only by this thread until the destructor has joined it, so it
                // needs no lock; connections is atomic because the test reads it from the main
                // thread.
                held_.push_back(std::move(conn));
                ++connections;
            }
        });
    }
    // Shutting down the listener makes the blocked accept4 fail, so the thread can return and be
    // joined. The held sockets close only afterwards, when the members are destroyed.
    ~StalledServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The stall test expects exactly 1, which shows the client neither reconnected nor retried.
    std::atomic<int> connections{0};

private:
    UniqueFd listener_;
    std::uint16_t port_;
    std::vector<UniqueFd> held_;
    std::thread thread_;
};

// Points the app at the shared fake service and sets a 1 ms probe retry wait so the retry tests
// run fast. Adds a toolbar window, where the auth-expiry script is recorded, and writes a
// 3000-byte video whose bytes are kept for comparison.
struct UploadFixture : ::testing::Test {
    UploadFixture() {
        t.config.api_base_url = service.base_url();
        t.config.timings.probe_retry_wait = std::chrono::milliseconds(1);
        t.shell.add_window("toolbar");
        video_bytes = write_file(video, 3000, 'a');
    }

    // Uses the fixed token mv_token, workspace ws1 and content c1 that the expected bodies below
    // rely on; an empty video_path means the fixture's own video.
    std::expected<uploader::upload::UploadResult, std::string>
    run(const CursorRecording& cursor = {}, std::optional<std::string> webcam = std::nullopt,
        std::string video_path = "") {
        if (video_path.empty()) video_path = video.string();
        return upload_recording_for_content(t.app, "mv_token", "ws1", "c1", video_path, cursor,
                                            webcam);
    }

    // Percents of the upload-progress events in the order they were emitted; events with any other
    // name are skipped.
    std::vector<int> percents() {
        std::vector<int> out;
        for (const auto& [name, payload] : t.shell.emitted())
            if (name == "upload-progress") out.push_back(payload["percent"].get<int>());
        return out;
    }

    // Matching log lines in the order they were logged.
    std::vector<std::string> logs_with(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& line : get_logs())
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }

    svc::FakeService service;
    TestApp t;
    // Initialised from t, which is declared above it, so t.tmp already exists when this runs;
    // declaring this member before t would read an unconstructed member.
    std::filesystem::path video = t.tmp / "mavu-recording-1.mp4";
    std::string video_bytes;
};

TEST_F(UploadFixture, VideoOnlySendsEachRequestWithItsExactBody) {
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->content_id, "c1");
    EXPECT_EQ(result->uploaded_video_path, "uploads/c1/recording.mp4");
    EXPECT_FALSE(result->uploaded_webcam_path.has_value());

    auto all = service.requests();
    // With the default fake replies a video-only upload makes exactly these five requests; the
    // indexes into all below depend on this order.
    ASSERT_EQ(service.sequence(),
              (std::vector<std::string>{"presign", "storage", "confirm", "update", "probe"}));
    EXPECT_EQ(all[0].method, "POST");
    // The bodies are compared as exact strings, so key order and spacing count; the expected
    // bodies list their keys alphabetically.
    EXPECT_EQ(all[0].body, R"({"contentId":"c1","contentType":"video/mp4",)"
                           R"("fileName":"recording.mp4","workspaceId":"ws1"})");
    EXPECT_EQ(all[2].body, R"({"fileName":"recording.mp4","mimeType":"video/mp4",)"
                           R"("path":"uploads/c1/recording.mp4","size":3000,"workspaceId":"ws1"})");
    EXPECT_EQ(all[3].method, "PATCH");
    EXPECT_EQ(all[3].path, "/api/workspaces/ws1/content/c1");
    EXPECT_EQ(all[3].body, R"({"uploadedVideo":{"filename":"recording.mp4",)"
                           R"("mimeType":"video/mp4","path":"uploads/c1/recording.mp4"}})");
    EXPECT_EQ(all[4].body, R"({"contentId":"c1","videoPath":"uploads/c1/recording.mp4"})");
    // Index 1 is left out because it is the storage PUT, which carries no API token and no JSON
    // body.
    for (int i : {0, 2, 3, 4}) {
        SCOPED_TRACE(all[i].endpoint);
        EXPECT_EQ(all[i].header("X-Api-Token"), "mv_token");
        EXPECT_EQ(all[i].header("Content-Type"), "application/json");
    }

    // The storage PUT goes to the presigned URL as received, with the file's bytes.
    const auto& put = all[1];
    EXPECT_EQ(put.method, "PUT");
    // The target must keep the query exactly as the presigned URL gave it, escaped characters
    // included.
    EXPECT_EQ(put.target, "/storage/uploads/c1/recording.mp4?X-Signature=s%2Bg");
    EXPECT_EQ(put.header("Content-Type"), "video/mp4");
    EXPECT_EQ(put.header("Content-Length"), "3000");
    EXPECT_FALSE(put.header("X-Api-Token").has_value());
    // Together with Content-Length 3000, the missing Expect and Transfer-Encoding headers require
    // the file to go as one fixed-length body.
    EXPECT_FALSE(put.header("Expect").has_value());
    EXPECT_FALSE(put.header("Transfer-Encoding").has_value());
    EXPECT_EQ(put.body, video_bytes);

    std::vector<json> expected_events;
    // A video-only upload still emits the 85 "Uploading cursor data..." stage, although no cursor
    // request is made.
    for (auto [percent, stage] :
         std::vector<std::pair<int, const char*>>{{10, "Getting upload URL..."},
                                                  {15, "Uploading video..."},
                                                  {75, "Confirming upload..."},
                                                  {85, "Uploading cursor data..."},
                                                  {92, "Analyzing video..."},
                                                  {100, "Done!"}})
        expected_events.push_back({{"contentId", "c1"}, {"percent", percent}, {"stage", stage}});
    std::vector<json> events;
    for (const auto& [name, payload] : t.shell.emitted()) {
        // Any event other than upload-progress fails here, not only a wrong payload.
        EXPECT_EQ(name, "upload-progress");
        events.push_back(payload);
    }
    EXPECT_EQ(events, expected_events);
    EXPECT_EQ(logs_with("[Mavu] Uploading"),
              std::vector<std::string>{"[Mavu] Uploading 3000 bytes..."});
    EXPECT_EQ(logs_with("[Mavu] Video probed"),
              std::vector<std::string>{"[Mavu] Video probed successfully (attempt 1)"});
    // No toolbar script means the auth-expiry hook did not run on a successful upload.
    EXPECT_TRUE(t.shell.scripts("toolbar").empty());
}

TEST_F(UploadFixture, CursorTrackAndWebcamFollowTheVideo) {
    auto webcam = t.tmp / "mavu-webcam-1.mp4";
    std::string webcam_bytes = write_file(webcam, 1500, 'w');
    CursorRecording cursor = two_events();

    auto result = run(cursor, webcam.string());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->uploaded_webcam_path, "uploads/c1/webcam.mp4");

    // The cursor track has its own presign endpoint and its own storage PUT and update. The webcam
    // reuses the video's presign, confirm and update endpoints. A single probe comes last, after
    // both.
    EXPECT_EQ(service.sequence(),
              (std::vector<std::string>{"presign", "storage", "confirm", "update", "cursor-presign",
                                        "storage", "update", "presign", "storage", "confirm",
                                        "update", "probe"}));
    auto all = service.requests();
    EXPECT_EQ(all[4].body, R"({"contentId":"c1","workspaceId":"ws1"})");
    auto encoded = uploader::cursor_encode::encode_cursor_binary(cursor);
    EXPECT_EQ(all[5].body, std::string(encoded.begin(), encoded.end()));
    EXPECT_EQ(all[5].header("Content-Type"), "application/octet-stream");
    // 26 is the size encode_cursor_binary gives for two_events, the same number the "2 events → 26
    // bytes" log line reports.
    EXPECT_EQ(all[5].header("Content-Length"), "26");
    EXPECT_FALSE(all[5].header("X-Api-Token").has_value());
    EXPECT_EQ(all[6].body, R"({"cursorDataPath":"uploads/c1/cursor.bin"})");
    EXPECT_EQ(all[7].body, R"({"contentId":"c1","contentType":"video/mp4",)"
                           R"("fileName":"webcam.mp4","workspaceId":"ws1"})");
    EXPECT_EQ(all[8].body, webcam_bytes);
    EXPECT_EQ(all[8].header("Content-Type"), "video/mp4");
    EXPECT_EQ(all[9].body, R"({"fileName":"webcam.mp4","mimeType":"video/mp4",)"
                           R"("path":"uploads/c1/webcam.mp4","size":1500,"workspaceId":"ws1"})");
    EXPECT_EQ(all[10].body, R"({"webcamVideo":{"filename":"webcam.mp4",)"
                            R"("mimeType":"video/mp4","path":"uploads/c1/webcam.mp4"}})");

    // 90 is the webcam stage, placed between the cursor stage at 85 and the probe at 92; it is
    // absent from the video-only run.
    EXPECT_EQ(percents(), (std::vector<int>{10, 15, 75, 85, 90, 92, 100}));
    EXPECT_EQ(logs_with("[Mavu] Cursor data"),
              (std::vector<std::string>{"[Mavu] Cursor data: 2 events → 26 bytes",
                                        "[Mavu] Cursor data uploaded to uploads/c1/cursor.bin"}));
    EXPECT_EQ(logs_with("[Mavu] Uploading webcam"),
              std::vector<std::string>{"[Mavu] Uploading webcam 1500 bytes..."});
    EXPECT_EQ(logs_with("[Mavu] Webcam uploaded"),
              std::vector<std::string>{"[Mavu] Webcam uploaded to uploads/c1/webcam.mp4"});
}

// The presign reply has a URL but no path. The upload still succeeds, and an empty path is passed
// on to confirm, update and probe.
TEST_F(UploadFixture, PresignWithoutPathGoesOnWithAnEmptyPath) {
    service.script(
        svc::PRESIGN,
        {svc::json_reply(200, {{"data", {{"presignedUrl", service.base_url() + "/storage/x"}}}})});
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->uploaded_video_path, "");
    auto confirm = service.requests(svc::CONFIRM).at(0).json();
    EXPECT_EQ(confirm["path"], "");
    EXPECT_EQ(service.requests(svc::UPDATE).at(0).json()["uploadedVideo"]["path"], "");
    EXPECT_EQ(service.requests(svc::PROBE).at(0).json()["videoPath"], "");
}

// One scripted failure and what must follow from it. scripts gives each endpoint its replies in
// call order; a nullopt entry leaves that call with the default answer, as the webcam case shows,
// where the first presign still succeeds.
struct FailureCase {
    const char* name;
    std::vector<std::pair<std::string_view, std::vector<std::optional<Reply>>>> scripts;
    bool with_cursor;
    bool with_webcam; // a webcam path is given
    bool webcam_file_exists;
    bool video_exists;
    std::string error; // exact, or the prefix when ends with "*"
    std::vector<std::string> sequence;
    int last_percent;
    // Times the toolbar must receive the auth-expiry script: 1 only for the 401 from the service's
    // confirm step, while a 401 from storage counts as an ordinary failure.
    int auth_expired_calls;
};

TEST_F(UploadFixture, FailuresEndThePipelineAtTheirStep) {
    // A 200 reply with a path but no presignedUrl, used to stop the pipeline at whichever presign
    // step it answers.
    const Reply no_url = svc::json_reply(200, {{"data", {{"path", "p"}}}});
    // last_percent shows which stage had begun when the failure came. A missing video fails at 15,
    // after the presign, while a presign without a URL fails at 10 even when the file is absent,
    // so the URL is checked before the file is read.
    const std::vector<FailureCase> cases = {
        {"video presign without presignedUrl, before the file is read",
         {{svc::PRESIGN, {no_url}}},
         false,
         false,
         false,
         false,
         "No presignedUrl in response",
         {"presign"},
         10,
         0},
        {"cursor presign without presignedUrl",
         {{svc::CURSOR_PRESIGN, {no_url}}},
         true,
         false,
         false,
         true,
         "No presignedUrl in cursor presign response",
         {"presign", "storage", "confirm", "update", "cursor-presign"},
         85,
         0},
        {"webcam presign without presignedUrl, before the webcam file is read",
         {{svc::PRESIGN, {std::nullopt, no_url}}},
         false,
         true,
         false,
         true,
         "No presignedUrl in webcam presign response",
         {"presign", "storage", "confirm", "update", "presign"},
         90,
         0},
        {"presign reply that is not JSON",
         {{svc::PRESIGN, {Reply{200, "<html>", "text/html"}}}},
         false,
         false,
         false,
         true,
         "error decoding response body: *",
         {"presign"},
         10,
         0},
        {"video file missing",
         {},
         false,
         false,
         false,
         false,
         "No such file or directory",
         {"presign"},
         15,
         0},
        {"401 on confirm ends the session",
         {{svc::CONFIRM, {Reply{401, "", "text/plain"}}}},
         false,
         false,
         false,
         true,
         SESSION_EXPIRED,
         {"presign", "storage", "confirm"},
         75,
         1},
        {"403 on confirm is a status failure",
         {{svc::CONFIRM, {Reply{403, "no", "text/plain"}}}},
         false,
         false,
         false,
         true,
         "HTTP status client error (403 Forbidden)",
         {"presign", "storage", "confirm"},
         75,
         0},
        {"401 from storage is an ordinary failure",
         {{svc::STORAGE, {Reply{401, "", "text/plain"}}}},
         false,
         false,
         false,
         true,
         "HTTP status client error (401 Unauthorized)",
         {"presign", "storage"},
         15,
         0},
        {"500 on recording the video",
         {{svc::UPDATE, {Reply{500, "", "text/plain"}}}},
         false,
         false,
         false,
         true,
         "HTTP status server error (500 Internal Server Error)",
         {"presign", "storage", "confirm", "update"},
         75,
         0},
        {"missing webcam file fails after the cursor track was recorded",
         {},
         true,
         true,
         false,
         true,
         "No such file or directory",
         {"presign", "storage", "confirm", "update", "cursor-presign", "storage", "update",
          "presign"},
         90,
         0},
    };
    // A fresh service and app for each case keep scripted replies, emitted events and toolbar
    // scripts from carrying over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc::FakeService fresh;
        TestApp app;
        app.config.api_base_url = fresh.base_url();
        app.shell.add_window("toolbar");
        for (const auto& [endpoint, replies] : c.scripts)
            fresh.script(endpoint, replies);
        auto video_path = app.tmp / "v.mp4";
        // The 100-byte video is written only when the case needs it, so "video file missing" finds
        // no file.
        if (c.video_exists) write_file(video_path, 100, 'v');
        std::optional<std::string> webcam;
        if (c.with_webcam) {
            webcam = (app.tmp / "w.mp4").string();
            if (c.webcam_file_exists) write_file(*webcam, 10, 'w');
        }
        auto result =
            upload_recording_for_content(app.app, "mv_token", "ws1", "c1", video_path.string(),
                                         c.with_cursor ? two_events() : CursorRecording{}, webcam);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(error_matches(result.error(), c.error));
        EXPECT_EQ(fresh.sequence(), c.sequence);
        // Starts at -1 so a case that emitted no progress at all cannot match any expected
        // percent.
        int last = -1;
        for (const auto& [name, payload] : app.shell.emitted())
            last = payload["percent"];
        EXPECT_EQ(last, c.last_percent);
        int auth_calls = 0;
        // Only exact copies of the expiry script are counted; other toolbar scripts do not add to
        // auth_calls.
        for (const auto& s : app.shell.scripts("toolbar"))
            auth_calls += s == AUTH_EXPIRED_SCRIPT;
        EXPECT_EQ(auth_calls, c.auth_expired_calls);
    }
}

// A transfer that moves no bytes for the stall limit fails the upload with the client's transport
// text, whether the service stops answering or the storage stops taking the body; nothing is
// retried.
TEST_F(UploadFixture, StalledTransfersFailAfterTheStallLimit) {
    // Far more than the socket buffers hold, so the upload stalls in the middle of the body.
    {
        // 64 << 20 is 67,108,864 bytes (64 MiB); ftruncate extends the file with zeros without
        // writing them, so building the large file is quick.
        UniqueFd fd(::open(video.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
    }
    struct Case {
        const char* name;
        bool service_stalls; // else the storage does
        std::vector<std::string> sequence;
        int last_percent;
    };
    // When the service stalls, the first presign goes to the stalled server, so fresh sees no
    // request and the last percent is 10. When storage stalls, fresh answers the presign with a
    // URL on the stalled server, and the PUT hangs after the 15 stage.
    for (const auto& c : std::vector<Case>{{"service API request", true, {}, 10},
                                           {"storage PUT", false, {"presign"}, 15}}) {
        SCOPED_TRACE(c.name);
        StalledServer stalled;
        svc::FakeService fresh;
        TestApp app;
        // A 1 s limit keeps each case to about a second.
        app.config.timings.transfer_stall_limit = std::chrono::seconds(1);
        app.config.api_base_url = c.service_stalls ? stalled.base_url() : fresh.base_url();
        // In the service-stall case this script is never used, since no request reaches fresh.
        fresh.script(svc::PRESIGN,
                     {svc::json_reply(200, {{"data",
                                             {{"presignedUrl", stalled.base_url() + "/put?sig=1"},
                                              {"path", "uploads/c1/recording.mp4"}}}})});

        auto result = upload_recording_for_content(app.app, "mv_token", "ws1", "c1", video.string(),
                                                   {}, std::nullopt);

        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(error_matches(result.error(), "error sending request: Operation too slow*"));
        // One connection means the stalled request was not retried on a new connection.
        EXPECT_EQ(stalled.connections, 1);
        EXPECT_EQ(fresh.sequence(), c.sequence);
        EXPECT_EQ(app.shell.emitted().back().second["percent"], c.last_percent);
    }
}

TEST_F(UploadFixture, ProbeFailuresNeverFailTheUpload) {
    // Three failed probes, then no fourth request: the upload still ends with 100 and "Done!", and
    // each attempt logs its status.
    service.script(svc::PROBE, {Reply{500, "", "text/plain"}, Reply{500, "", "text/plain"},
                                Reply{500, "", "text/plain"}});
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(service.requests(svc::PROBE).size(), 3u);
    EXPECT_EQ(logs_with("[Mavu] Probe attempt"),
              (std::vector<std::string>{
                  "[Mavu] Probe attempt 1 failed: server returned 500 Internal Server Error",
                  "[Mavu] Probe attempt 2 failed: server returned 500 Internal Server Error",
                  "[Mavu] Probe attempt 3 failed: server returned 500 Internal Server Error"}));
    EXPECT_EQ(percents().back(), 100);
    EXPECT_EQ(t.shell.emitted().back().second["stage"], "Done!");
}

TEST_F(UploadFixture, ProbeSucceedsOnALaterAttempt) {
    // Only the first probe fails; the next gets the default reply. The "[Mavu] " prefix matches
    // every pipeline log line, so the test also shows no other lines were logged.
    service.script(svc::PROBE, {Reply{503, "", "text/plain"}});
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(logs_with("[Mavu] "),
              (std::vector<std::string>{
                  "[Mavu] Uploading 3000 bytes...",
                  "[Mavu] Probe attempt 1 failed: server returned 503 Service Unavailable",
                  "[Mavu] Video probed successfully (attempt 2)"}));
}

TEST_F(UploadFixture, Probe401StopsAtOnceAndEndsTheSession) {
    // A 401 stops probing after one request and runs the auth-expiry script once, but the upload
    // still succeeds. No "Probe attempt" line is logged for it.
    service.script(svc::PROBE, {Reply{401, "", "text/plain"}});
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(service.requests(svc::PROBE).size(), 1u);
    EXPECT_EQ(t.shell.scripts("toolbar"), std::vector<std::string>{AUTH_EXPIRED_SCRIPT});
    EXPECT_EQ(percents().back(), 100);
    EXPECT_TRUE(logs_with("[Mavu] Probe attempt").empty());
}

} // namespace
