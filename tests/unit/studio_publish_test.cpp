// Publishing a recording or a picked file: the fake service, the fake shell and the real local
// file server on loopback.
#include "commands/studio.h"
#include "error_text.h"
#include "fake_service.h"
#include "studio/file_server.h"
#include "test_app.h"
#include "uploader/cursor_encode.h"
#include "uploader/service.h"
#include "util/text.h"

#include <boost/url/parse.hpp>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

using fake_service::Reply;
using nlohmann::json;
namespace fs = std::filesystem;
namespace svc = fake_service;

namespace {

// Expected error text when content creation answers 401.
const std::string SESSION_EXPIRED = "Session expired — please sign in again";
// The script the toolbar is sent when the session ends.
const std::string AUTH_EXPIRED_SCRIPT = "window.__onAuthExpired && window.__onAuthExpired()";
const std::string WEB = "https://web.test.invalid";

// Writes bytes as they are. Unlike the helper in setup_test, it does not create parent folders.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file as bytes.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Decodes the percent-encoded query value `name` of a URL.
std::optional<std::string> query_value(const std::string& url, const std::string& name) {
    // Takes the first match of name after ? or &, up to the next &. The name goes into the pattern
    // as is.
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return std::nullopt;
    std::string in = m[1], out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // stoi reads the two hex digits; i += 2 plus the loop's own step moves past all three
            // characters.
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

struct PublishFixture : ::testing::Test {
    // Each test gets the service as its API, a test web base, a signed-in session in workspace
    // ws1, a video file and a running file server.
    PublishFixture() {
        t.config.api_base_url = service.base_url();
        t.config.web_base_url = WEB;
        // Probe retries wait 1 ms, so background uploads end quickly.
        t.config.timings.probe_retry_wait = std::chrono::milliseconds(1);
        t.shell.add_window("toolbar");
        t.state.session.set(AuthInfo{"mv_token", "ws1", "Ann"});
        write_file(video, "video bytes");

        // Binds before any test body runs. A failure throws, so the test fails at construction.
        auto bound = bind_file_server_listener();
        if (!bound) throw std::runtime_error(bound.error());
        // Publishing builds its local URLs from this port; PublishWithoutFileServer shows the
        // command failing when it is not set.
        state::FILE_SERVER_PORT.set(bound->second);
        // The descriptor is released from its UniqueFd and owned again inside the thread, so it
        // stays open after bound goes away.
        spawn_thread([fd = bound->first.release()] { run_file_server(UniqueFd(fd)); });
    }

    void store_recording(CursorRecording cursor = {},
                         std::optional<std::string> webcam = std::nullopt) {
        // Duration 3.5 s. Cursor and webcam default to empty and none.
        t.state.last_recording.set(LastRecording{video.string(), std::move(cursor), webcam, 3.5});
    }

    // Fetches a loopback URL through the real file server.
    std::string fetch(const std::string& url) {
        uploader::http::Client client;
        // Any error or non-200 status gives a marker string, so a comparison shows the failure
        // instead of reading a missing reply.
        auto r = client.send({"GET", url, {}, {}, false});
        if (!r || r->status != 200) return "<fetch failed>";
        return r->body;
    }

    std::vector<std::string> logs_with(std::string_view prefix) {
        std::vector<std::string> out;
        // Matches anywhere in the line, since logged lines can carry prefixes such as ERR:.
        for (const auto& line : get_logs())
            if (line.find(prefix) != std::string::npos) out.push_back(line);
        return out;
    }

    // Members are built in this order: service and t exist before video is built from t.tmp, and
    // before the constructor reads base_url.
    svc::FakeService service;
    TestApp t;
    fs::path video = t.tmp / "mavu-recording-1.mp4";
};

CursorRecording two_events() {
    // Two samples at 16.7 and 40.2 ms on a 1440 by 900 screen. The second is at the right edge and
    // the top.
    return {{{16.7, 720, 450, CursorShape::Arrow, false},
             {40.2, 1440, 0, CursorShape::PointingHand, true}},
            1440,
            900};
}

TEST_F(PublishFixture, RecordingOpensTheStudioWithLocalFilesAndUploadsInTheBackground) {
    auto webcam = t.tmp / "mavu-webcam-1.mp4";
    write_file(webcam, "webcam bytes");
    store_recording(two_events(), webcam.string());

    // The outer optional means the command answered; the inner expected means it succeeded.
    auto answer = t.call("upload_and_open_studio");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(**answer, json(nullptr));

    // There is one create request, addressed by workspace and carrying the session's API token.
    auto create = service.requests(svc::CREATE).at(0);
    EXPECT_EQ(create.path, "/api/workspaces/ws1/content");
    EXPECT_EQ(create.header("X-Api-Token"), "mv_token");
    // The body names the item Recording followed by a three-letter month, a two-digit day and a
    // 12-hour time with AM or PM.
    EXPECT_TRUE(
        std::regex_match(create.body, std::regex(R"(\{"isRecorderApp":true,"name":"Recording )"
                                                 R"([A-Z][a-z]{2} \d\d, \d\d:\d\d [AP]M"\})")))
        << create.body;

    auto studio = t.shell.window("studio");
    ASSERT_TRUE(studio.has_value());
    const WindowSpec& spec = studio->spec;
    EXPECT_TRUE(spec.remote);
    EXPECT_EQ(spec.title, "Mavu Studio");
    EXPECT_EQ(spec.inner_size, (std::pair<double, double>{1400, 900}));
    EXPECT_EQ(spec.min_size, (std::pair<double, double>{900, 600}));
    const std::string port = std::to_string(*state::FILE_SERVER_PORT.get());
    // The studio address carries three local URLs, each encoded as a query value. Each points at
    // the recorded file server port and ends in 36 hex digits and dashes.
    EXPECT_TRUE(std::regex_match(
        spec.url, std::regex(WEB +
                             "/dashboard/ws1/content/content1\\?localVideo=http%3A%2F%2F127"
                             "\\.0\\.0\\.1%3A" +
                             port +
                             "%2F[0-9a-f-]{36}"
                             "&localCursor=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
                             port + "%2F[0-9a-f-]{36}&localWebcam=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
                             port + "%2F[0-9a-f-]{36}")))
        << spec.url;

    // Each local URL serves its file; the cursor track file holds the encoded track.
    auto track_path = t.tmp / "mavu-cursor-content1.bin";
    // The track file holds exactly what encode_cursor_binary gives for the stored events.
    auto encoded = uploader::cursor_encode::encode_cursor_binary(two_events());
    EXPECT_EQ(read_file(track_path), std::string(encoded.begin(), encoded.end()));
    EXPECT_EQ(fetch(*query_value(spec.url, "localVideo")), "video bytes");
    EXPECT_EQ(fetch(*query_value(spec.url, "localCursor")), read_file(track_path));
    EXPECT_EQ(fetch(*query_value(spec.url, "localWebcam")), "webcam bytes");

    auto calls = t.shell.calls();
    // The toolbar is hidden, and a close handler is set on the studio.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "hide:toolbar"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "on_close:studio"), calls.end());
    EXPECT_EQ(
        logs_with("[Mavu] Created content"),
        std::vector<std::string>{"[Mavu] Created content: content1 — opening studio instantly"});

    // Waits for the background upload task before looking at its results.
    t.runtime.wait_idle();
    EXPECT_EQ(t.shell.scripts("studio"),
              std::vector<std::string>{
                  "window.__onUploadComplete && window.__onUploadComplete('content1')"});
    EXPECT_EQ(service.requests(svc::STORAGE).size(), 3u); // video, cursor track, webcam
    EXPECT_EQ(logs_with("[Mavu] Background upload"),
              (std::vector<std::string>{"[Mavu] Background upload starting for content content1",
                                        "[Mavu] Background upload complete for content content1"}));
    // The recording stays stored for another publish.
    EXPECT_TRUE(t.state.last_recording.get().has_value());
}

TEST_F(PublishFixture, NoCursorPartWithoutEventsNoWebcamPartWithoutItsFile) {
    // No cursor events, and a webcam path whose file does not exist.
    store_recording({}, (t.tmp / "missing-webcam.mp4").string());
    auto answer = t.call("upload_and_open_studio");
    ASSERT_TRUE(answer->has_value()) << answer->error();
    std::string url = t.shell.window("studio")->spec.url;
    EXPECT_TRUE(query_value(url, "localVideo").has_value());
    EXPECT_FALSE(query_value(url, "localCursor").has_value());
    EXPECT_FALSE(query_value(url, "localWebcam").has_value());
    // No track file is written when there are no events.
    EXPECT_FALSE(fs::exists(t.tmp / "mavu-cursor-content1.bin"));

    // The task still got the webcam path: the upload fails there and the studio hears of it.
    t.runtime.wait_idle();
    // The missing webcam fails the upload with the system's error text, which reaches both the
    // studio and the log.
    EXPECT_EQ(t.shell.scripts("studio"),
              std::vector<std::string>{"window.__onUploadError && window.__onUploadError("
                                       "'content1', 'No such file or directory')"});
    EXPECT_EQ(logs_with("Background upload failed"),
              std::vector<std::string>{
                  "ERR: [Mavu] Background upload failed: No such file or directory"});
}

TEST_F(PublishFixture, AnOpenStudioIsNavigatedNotRebuilt) {
    WindowSpec dashboard;
    dashboard.url = WEB + "/dashboard/ws1";
    dashboard.title = "Mavu Dashboard";
    // A studio window already open on another page, with its own title.
    t.shell.add_window("studio", dashboard);
    store_recording();
    ASSERT_TRUE(t.call("upload_and_open_studio")->has_value());

    t.runtime.wait_idle();
    auto calls = t.shell.calls();
    // No build call for studio, so the open window was reused.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "build:studio"), 0);
    // Loaded by the shell, and the upload's result sent after that load was asked for: it
    // waits for the new page.
    auto navigated = std::find_if(calls.begin(), calls.end(),
                                  [](auto& c) { return c.starts_with("navigate:studio:"); });
    ASSERT_NE(navigated, calls.end());
    EXPECT_TRUE(std::regex_match(*navigated, std::regex("navigate:studio:" + WEB +
                                                        "/dashboard/ws1/content/content1\\?"
                                                        "localVideo=http%3A%2F%2F.*")))
        << *navigated;
    // The navigation is followed at once by show and focus.
    EXPECT_EQ(*(navigated + 1), "show:studio");
    EXPECT_EQ(*(navigated + 2), "focus:studio");
    // The toolbar was hidden before the navigation.
    EXPECT_LT(std::find(calls.begin(), calls.end(), "hide:toolbar"), navigated);
    EXPECT_LT(navigated, std::find(calls.begin(), calls.end(),
                                   "eval_after_load:studio:window.__onUploadComplete && "
                                   "window.__onUploadComplete('content1')"));
    EXPECT_EQ(t.shell.scripts("studio"),
              std::vector<std::string>{
                  "window.__onUploadComplete && window.__onUploadComplete('content1')"});
    // The title from the old window remains, which shows it was reused.
    EXPECT_EQ(t.shell.window("studio")->spec.title, "Mavu Dashboard");
}

TEST_F(PublishFixture, ErrorsInTheOrderOfTheChecks) {
    struct Case {
        const char* name;
        bool recording;
        bool signed_in;
        bool video_exists;
        std::optional<Reply> create_reply;
        std::string error; // exact, or a prefix when it ends with "*"
        bool create_sent;
        bool auth_expired;
    };
    // Each case fails at a different check. Recording, sign-in and video cases send nothing. Every
    // create-reply case sends exactly one request: an error status, an overlong body quoted as its
    // first 300 characters plus an ellipsis, a 401, a non-JSON body, a numeric nanoid, and JSON
    // without data.
    const std::vector<Case> cases = {
        {"no recording", false, true, true, std::nullopt, "No recording available", false, false},
        {"not signed in: nothing sent", true, false, true, std::nullopt, "Not authenticated", false,
         false},
        {"video file missing", true, true, false, std::nullopt, "Video file not found", false,
         false},
        {"create fails with a status", true, true, true, Reply{500, "oops", "text/plain"},
         "Failed to create content (500): oops", true, false},
        {"a long error body is quoted cut short", true, true, true,
         Reply{500, std::string(100000, 'x'), "text/plain"},
         "Failed to create content (500): " + std::string(300, 'x') + "…", true, false},
        {"create 401 ends the session", true, true, true, Reply{401, "", "text/plain"},
         SESSION_EXPIRED, true, true},
        {"reply not JSON", true, true, true, Reply{200, "<html>", "text/html"},
         "Invalid response: error decoding response body: *", true, false},
        {"numeric nanoid", true, true, true,
         svc::json_reply(201, {{"data", {{"content", {{"nanoid", 42}}}}}}),
         R"(No content id in response: {"data":{"content":{"nanoid":42}}})", true, false},
        {"no data at all", true, true, true, svc::json_reply(200, json::array({1, 2})),
         "No content id in response: [1,2]", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service and app per case, so request counts and scripted replies start from
        // zero.
        svc::FakeService fresh;
        TestApp app;
        app.config.api_base_url = fresh.base_url();
        app.shell.add_window("toolbar");
        // A token without a workspace counts as not signed in.
        if (c.signed_in)
            app.state.session.set(AuthInfo{"mv_token", "ws1", std::nullopt});
        else
            app.state.session.set(AuthInfo{"mv_token", std::nullopt, std::nullopt});
        auto path = app.tmp / "v.mp4";
        if (c.video_exists) write_file(path, "v");
        if (c.recording) app.state.last_recording.set(LastRecording{path.string(), {}, {}, 1});
        // Only the cases that reach content creation script its reply.
        if (c.create_reply) fresh.script(svc::CREATE, {*c.create_reply});

        auto answer = app.call("upload_and_open_studio");
        ASSERT_FALSE(answer->has_value());
        EXPECT_TRUE(error_matches(answer->error(), c.error));
        // Zero requests for failures before creation, and one for failures after it.
        EXPECT_EQ(fresh.requests().size(), c.create_sent ? 1u : 0u);
        // Only the 401 case tells the toolbar that the session expired.
        EXPECT_EQ(app.shell.scripts("toolbar"), c.auth_expired
                                                    ? std::vector<std::string>{AUTH_EXPIRED_SCRIPT}
                                                    : std::vector<std::string>{});
        EXPECT_FALSE(app.shell.window("studio").has_value());
        EXPECT_EQ(app.runtime.spawned(), 1); // the command's own task only
    }
}

TEST_F(PublishFixture, NetworkFailureOfContentCreation) {
    // Content creation is sent to loopback port 1. The test expects a network error there, not an
    // HTTP status.
    t.config.api_base_url = "http://127.0.0.1:1";
    store_recording();
    auto answer = t.call("upload_and_open_studio");
    ASSERT_FALSE(answer->has_value());
    EXPECT_TRUE(answer->error().starts_with("Network error: ")) << answer->error();
}

TEST_F(PublishFixture, ContentIdThatIsNotAFileNameIsRefusedForTheCursorTrack) {
    // A content id with path separators cannot name the cursor track file. Events are stored so
    // the track file is needed.
    service.script(svc::CREATE,
                   {svc::json_reply(200, {{"data", {{"content", {{"nanoid", "../x/y"}}}}}})});
    store_recording(two_events());
    auto answer = t.call("upload_and_open_studio");
    ASSERT_FALSE(answer->has_value());
    EXPECT_TRUE(answer->error().starts_with("Failed to write cursor data: ")) << answer->error();
    // The failure comes before the studio opens.
    EXPECT_FALSE(t.shell.window("studio").has_value());
}

TEST_F(PublishFixture, StudioWindowThatCannotBeBuilt) {
    // Window builds fail with this text, which becomes the command's error.
    t.shell.fail_builds_with("no display");
    store_recording();
    auto answer = t.call("upload_and_open_studio");
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "no display");
    // The toolbar stepped aside for the studio and is back to show the error.
    EXPECT_EQ(t.shell.calls(), (std::vector<std::string>{"hide:toolbar", "build:studio",
                                                         "show:toolbar", "focus:toolbar"}));
    // The toolbar ends visible again.
    EXPECT_TRUE(t.shell.window("toolbar")->visible);
    t.runtime.wait_idle();
    EXPECT_TRUE(service.requests(svc::PRESIGN).empty()); // no upload started
}

TEST_F(PublishFixture, AContentIdWithRawCharactersIsShown) {
    // A content id with a space, braces, a pipe, a caret and a non-ASCII letter.
    const std::string id = "c 1{|^}é";
    service.script(svc::CREATE,
                   {svc::json_reply(200, {{"data", {{"content", {{"nanoid", id}}}}}})});
    // Presign answers with a storage URL on the service itself, so the upload can go on to the
    // update.
    service.script(svc::PRESIGN,
                   {svc::json_reply(200, {{"data",
                                           {{"presignedUrl", service.base_url() + "/storage/v.mp4"},
                                            {"path", "uploads/v.mp4"}}}})});
    // A workspace id with a space.
    t.state.session.set(AuthInfo{"mv_token", "w s", "Ann"});
    store_recording();
    auto answer = t.call("upload_and_open_studio");
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(service.requests(svc::CREATE).at(0).path, "/api/workspaces/w s/content");
    std::string url = t.shell.window("studio")->spec.url;
    // In the studio address each id is percent-encoded, with é as its two UTF-8 bytes %C3%A9.
    EXPECT_TRUE(
        url.starts_with(WEB + "/dashboard/w%20s/content/c%201%7B%7C%5E%7D%C3%A9?localVideo="))
        << url;
    t.runtime.wait_idle();
    // The content item is recorded at its own address.
    ASSERT_FALSE(service.requests(svc::UPDATE).empty());
    // The update request path carries the id unencoded.
    EXPECT_EQ(service.requests(svc::UPDATE).at(0).path, "/api/workspaces/w s/content/" + id);
}

// Without PublishFixture, no file server port is set. The create request is still sent, and then
// the command fails.
TEST(PublishWithoutFileServer, FailsAfterCreatingTheItem) {
    svc::FakeService service;
    TestApp t;
    t.config.api_base_url = service.base_url();
    t.state.session.set(AuthInfo{"mv_token", "ws1", std::nullopt});
    write_file(t.tmp / "v.mp4", "v");
    t.state.last_recording.set(LastRecording{(t.tmp / "v.mp4").string(), {}, {}, 1});
    auto answer = t.call("upload_and_open_studio");
    EXPECT_EQ(*answer, std::unexpected(std::string("File server not running")));
    EXPECT_EQ(service.requests(svc::CREATE).size(), 1u);
}

TEST_F(PublishFixture, OpenStudioAndClosingIt) {
    struct Case {
        const char* name;
        std::string workspace, content;
        std::string url;
    };
    // Each id is encoded as one path segment. A quote stays as it is. Spaces, braces and other raw
    // characters are encoded, and non-ASCII text becomes UTF-8 bytes. The characters /, ?, # and %
    // are encoded too, so they cannot end a segment or start an escape.
    const std::vector<Case> cases = {
        {"plain ids", "ws1", "c1", WEB + "/dashboard/ws1/content/c1"},
        {"a quote stays as it is", "w'1", "it's", WEB + "/dashboard/w'1/content/it's"},
        {"raw characters are encoded", "w s{1}", "a|b^c\\d",
         WEB + "/dashboard/w%20s%7B1%7D/content/a%7Cb%5Ec%5Cd"},
        {"text in other scripts", "Jürgen", "видео",
         WEB + "/dashboard/J%C3%BCrgen/content/%D0%B2%D0%B8%D0%B4%D0%B5%D0%BE"},
        {"separators stay inside their segment", "a/b?c", "d#e%41",
         WEB + "/dashboard/a%2Fb%3Fc/content/d%23e%2541"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        app.config.web_base_url = WEB;
        app.shell.add_window("toolbar");
        auto answer =
            app.call("open_studio", {{"workspaceId", c.workspace}, {"contentId", c.content}});
        ASSERT_TRUE(answer->has_value()) << answer->error();
        EXPECT_EQ(app.shell.window("studio")->spec.url, c.url);
        // The address reads back as the two ids, each one segment.
        auto parsed = boost::urls::parse_uri(c.url);
        // Parsing with Boost.URL and reading the segments decodes them back to exactly the two
        // ids.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(std::vector<std::string>(parsed->segments().begin(), parsed->segments().end()),
                  (std::vector<std::string>{"dashboard", c.workspace, "content", c.content}));
        // Again, with the window open: the same address loaded in it.
        ASSERT_TRUE(
            app.call("open_studio", {{"workspaceId", c.workspace}, {"contentId", c.content}})
                ->has_value());
        // A second call navigates the open window, then shows and focuses it, so the navigation is
        // the third call from the end.
        EXPECT_EQ(app.shell.calls().back(), "focus:studio");
        EXPECT_EQ(app.shell.calls().end()[-3], "navigate:studio:" + c.url);
    }

    // Closing the studio brings the toolbar back.
    TestApp app;
    // A new app for the close check, so its calls come only from this open.
    app.config.web_base_url = WEB;
    app.shell.add_window("toolbar");
    ASSERT_TRUE(app.call("open_studio", {{"workspaceId", "w"}, {"contentId", "c"}})->has_value());
    // A user close runs the studio's close handler.
    app.shell.user_closes("studio");
    auto calls = app.shell.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"show:toolbar", "focus:toolbar"}));
}

// ---- a picked file ---------------------------------------------------------------------------

struct PickFixture : PublishFixture {
    // A stand-in for the desktop's file chooser: prints `output` and exits with `status`.
    void chooser(const std::string& output, int status) { chooser(t, output, status); }
    // Writes the output to a file, plus a script that prints it and exits with status, and makes
    // the script executable. Its path and a title argument become app's chooser command. The files
    // go in t's folder even when app is another TestApp.
    void chooser(TestApp& app, const std::string& output, int status) {
        auto script = t.dir.path() / "chooser.sh";
        write_file(t.dir.path() / "chooser-output", output);
        write_file(script, "#!/bin/sh\ncat '" + (t.dir.path() / "chooser-output").string() +
                               "'\nexit " + std::to_string(status) + "\n");
        ::chmod(script.c_str(), 0700);
        app.config.file_chooser = {script.string(), "--title=Select a video to upload"};
    }
};

TEST_F(PickFixture, ChooserOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> command; // empty: the scripted chooser
        std::string output;
        int status;
        bool signed_in;
        std::string error;
    };
    // Targets to pick: a regular file, a FIFO and an empty file.
    const std::string picked = (t.tmp / "picked.mov").string();
    write_file(picked, "movie");
    const std::string fifo = (t.tmp / "fifo.mp4").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = (t.tmp / "empty.mp4").string();
    write_file(empty, "");
    // Outcomes by chooser result: it fails to start; it exits nonzero, which cancels even when a
    // path was printed; or it prints only blanks, which also cancels. The remaining cases check
    // the picked path: missing, FIFO, folder or empty. One case has a signed-out session.
    const std::vector<Case> cases = {
        {"chooser cannot start",
         {(t.dir.path() / "no-such-chooser").string()},
         "",
         0,
         true,
         "Failed to open file picker: *"},
        {"cancelled", {}, "", 1, true, "cancelled"},
        {"cancelled even with a path", {}, picked + "\n", 1, true, "cancelled"},
        {"empty answer", {}, " \n", 0, true, "cancelled"},
        {"path that does not exist",
         {},
         (t.tmp / "gone.mp4").string() + "\n",
         0,
         true,
         "Selected file does not exist"},
        {"signed out after choosing", {}, picked + "\n", 0, false, "Not authenticated"},
        {"a FIFO", {}, fifo + "\n", 0, true, "The selected file is not a regular file"},
        {"a folder", {}, t.tmp.string() + "\n", 0, true, "The selected file is not a regular file"},
        {"an empty file", {}, empty + "\n", 0, true, "The selected file is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command.empty())
            chooser(c.output, c.status);
        else
            t.config.file_chooser = c.command;
        // AuthInfo{} has no workspace, so the picked file is refused as not authenticated.
        t.state.session.set(c.signed_in ? AuthInfo{"mv_token", "ws1", std::nullopt} : AuthInfo{});
        auto answer = t.call("pick_and_upload_video");
        ASSERT_FALSE(answer->has_value());
        EXPECT_TRUE(error_matches(answer->error(), c.error));
    }
    // No case reached the service or opened a studio.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(t.shell.window("studio").has_value());
}

// The toolbar is kept above every window; while the chooser is open it is not, so the chooser
// can come on top of it. It is kept above again once the chooser ends, however it ends.
TEST_F(PickFixture, ToolbarIsNotKeptAboveWhileTheChooserIsOpen) {
    // Only the keep_above calls, in order.
    auto keep_above_calls = [&] {
        std::vector<std::string> out;
        for (const auto& c : t.shell.calls())
            if (c.starts_with("keep_above:")) out.push_back(c);
        return out;
    };
    const std::vector<std::string> lowered{"keep_above:toolbar:0"};
    const std::vector<std::string> lowered_and_back{"keep_above:toolbar:0", "keep_above:toolbar:1"};

    // A chooser that stays open until the test lets it answer.
    auto picked = t.tmp / "clip.mov";
    write_file(picked, "movie");
    auto started = t.dir.path() / "started";
    auto release = t.dir.path() / "release";
    auto script = t.dir.path() / "open-chooser.sh";
    // The script marks that it started, waits for the release file, then prints the picked path.
    write_file(script, "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" +
                           release.string() + "' ]; do sleep 0.01; done\necho '" + picked.string() +
                           "'\n");
    ::chmod(script.c_str(), 0700);
    t.config.file_chooser = {script.string()};
    std::optional<CommandResult> answer;
    // The call blocks while the chooser is open, so it runs on another thread while this one
    // checks the toolbar.
    std::thread picking([&] { answer = t.call("pick_and_upload_video"); });
    // Up to 1000 polls of 10 ms, about 10 s.
    for (int i = 0; i < 1000 && !fs::exists(started); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(started)) << "the chooser never ran";
    EXPECT_EQ(keep_above_calls(), lowered) << "while the chooser is open";
    // Lets the chooser print its path and end.
    write_file(release, "");
    picking.join();
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(keep_above_calls(), lowered_and_back);
    EXPECT_TRUE(t.shell.window("toolbar")->spec.always_on_top);
    // Lets the background upload finish before the next commands.
    t.runtime.wait_idle();

    // A chooser that cannot start, or is cancelled.
    for (const auto& command : std::vector<std::vector<std::string>>{
             {(t.dir.path() / "no-such-chooser").string()}, {"false"}}) {
        SCOPED_TRACE(command[0]);
        auto before = keep_above_calls().size();
        // A missing program fails to start, and false exits 1, which counts as cancelled.
        t.config.file_chooser = command;
        ASSERT_FALSE(t.call("pick_and_upload_video")->has_value());
        auto calls = keep_above_calls();
        // Each failure also lowers and then restores keep-above.
        EXPECT_EQ(std::vector(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
                  lowered_and_back);
    }
}

TEST_F(PickFixture, PickedFileIsPublishedAndUploaded) {
    auto picked = t.tmp / "my clip.mov";
    write_file(picked, "picked movie");
    // The spaces before the path and the newline after it are trimmed. The name itself contains a
    // space.
    chooser("  " + picked.string() + "\n", 0);

    auto answer = t.call("pick_and_upload_video");
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_TRUE(std::regex_match(service.requests(svc::CREATE).at(0).body,
                                 std::regex(R"(\{"isRecorderApp":true,"name":"Upload [^"]+"\})")));
    std::string url = t.shell.window("studio")->spec.url;
    EXPECT_TRUE(url.starts_with(WEB + "/dashboard/ws1/content/content1?localVideo=http%3A%2F%2F"));
    // Picked files carry no cursor track.
    EXPECT_FALSE(query_value(url, "localCursor").has_value());
    EXPECT_EQ(fetch(*query_value(url, "localVideo")), "picked movie");

    t.runtime.wait_idle();
    // The upload's requests, in order, starting with the create made by the command itself.
    EXPECT_EQ(service.sequence(), (std::vector<std::string>{"create", "presign", "storage",
                                                            "confirm", "update", "probe"}));
    auto presign = service.requests(svc::PRESIGN).at(0).json();
    // The upload names the file recording.mp4, whatever the picked file is called.
    EXPECT_EQ(presign["fileName"], "recording.mp4");
    EXPECT_EQ(service.requests(svc::STORAGE).at(0).body, "picked movie");
    EXPECT_EQ(t.shell.scripts("studio"),
              std::vector<std::string>{
                  "window.__onUploadComplete && window.__onUploadComplete('content1')"});
    // Picked files log none of the recording's background-upload lines.
    EXPECT_TRUE(logs_with("Background upload").empty());
}

// The file is opened when it is picked: what happens to its name afterwards changes neither
// what the studio plays nor what is uploaded; emptied in place, it fails with a clear error.
TEST_F(PickFixture, WhatWasPickedIsServedAndUploaded) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string served;               // what the studio's URL gives afterwards
        std::optional<std::string> error; // the upload's; none: "picked movie" was uploaded
    };
    auto other = t.tmp / "other.mp4";
    write_file(other, "another file");
    // Builds the new entry under a .next name and renames it over path. The picked name then
    // points elsewhere, while the picked file's own bytes are left as they were.
    auto replace_with = [](const fs::path& path, auto make) {
        auto next = path.string() + ".next";
        make(next);
        fs::rename(next, path);
    };
    // Only emptying in place changes the picked file itself. Then both the served body and the
    // upload see zero bytes, and the upload fails before storage.
    const std::vector<Case> cases = {
        {"swapped for a symlink",
         [&](const fs::path& p) {
             replace_with(p, [&](const std::string& n) { fs::create_symlink(other, n); });
         },
         "picked movie", std::nullopt},
        {"replaced by a FIFO",
         [&](const fs::path& p) {
             replace_with(p, [](const std::string& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); });
         },
         "picked movie", std::nullopt},
        {"replaced by an empty file",
         [&](const fs::path& p) {
             replace_with(p, [](const std::string& n) { write_file(n, ""); });
         },
         "picked movie", std::nullopt},
        {"deleted", [](const fs::path& p) { fs::remove(p); }, "picked movie", std::nullopt},
        {"emptied in place", [](const fs::path& p) { fs::resize_file(p, 0); }, "",
         "The selected file is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc::FakeService fresh;
        TestApp app;
        app.config.api_base_url = fresh.base_url();
        app.config.web_base_url = WEB;
        app.shell.add_window("toolbar");
        app.state.session.set(AuthInfo{"mv_token", "ws1", "Ann"});
        // The upload waits at its first request while the file's name is changed.
        Reply held;
        held.status = 0;
        // The presign reply is held for 1000 ms, the time the change and the fetch below have.
        held.stall = std::chrono::milliseconds(1000);
        fresh.script(svc::PRESIGN, {held});
        auto picked = t.tmp / "pick.mp4";
        // Removed first so each case writes a plain file. Otherwise write_file would write through
        // a symlink left at this name, or open a FIFO.
        fs::remove(picked);
        write_file(picked, "picked movie");
        // This overload writes the script in t's folder but sets the command on this case's app.
        chooser(app, picked.string(), 0);

        ASSERT_TRUE(app.call("pick_and_upload_video")->has_value());
        // Changed right after the command returns, while the upload is still held.
        c.change(picked);
        std::string url = app.shell.window("studio")->spec.url;
        uploader::http::Client client;
        // Fetched after the change, through the URL the studio was given.
        auto served = client.send({"GET", *query_value(url, "localVideo"), {}, {}, false});
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->status, 200);
        EXPECT_EQ(served->body, c.served);

        app.runtime.wait_idle();
        if (c.error) {
            // Emptied in place: nothing reaches storage, and the studio gets the empty-file error.
            EXPECT_TRUE(fresh.requests(svc::STORAGE).empty());
            EXPECT_EQ(app.shell.scripts("studio"),
                      std::vector<std::string>{"window.__onUploadError && "
                                               "window.__onUploadError('content1', '" +
                                               *c.error + "')"});
        } else {
            ASSERT_EQ(fresh.requests(svc::STORAGE).size(), 1u);
            EXPECT_EQ(fresh.requests(svc::STORAGE).at(0).body, "picked movie");
            EXPECT_EQ(app.shell.scripts("studio"),
                      std::vector<std::string>{
                          "window.__onUploadComplete && window.__onUploadComplete('content1')"});
        }
        // Removes whatever now sits at the name, so the next case starts from nothing.
        fs::remove(picked);
    }
}

TEST_F(PickFixture, FailedUploadOfAPickedFileIsReported) {
    auto picked = t.tmp / "clip.mp4";
    write_file(picked, "x");
    chooser(picked.string(), 0);
    // Storage refuses the upload with 403.
    service.script(svc::STORAGE, {Reply{403, "", "text/plain"}});
    ASSERT_TRUE(t.call("pick_and_upload_video")->has_value());
    t.runtime.wait_idle();
    // The studio and the log both get the HTTP client's error text for the 403 status.
    EXPECT_EQ(t.shell.scripts("studio"),
              std::vector<std::string>{"window.__onUploadError && window.__onUploadError("
                                       "'content1', 'HTTP status client error (403 Forbidden)')"});
    EXPECT_EQ(
        logs_with("Background upload failed"),
        std::vector<std::string>{
            "ERR: [Mavu] Background upload failed: HTTP status client error (403 Forbidden)"});
}

} // namespace
