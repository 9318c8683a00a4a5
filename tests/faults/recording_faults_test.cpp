// Recordings that go wrong, with the real recorder code and the real capture helper on a private
// X server and PulseAudio server: the helper killed, the sound server killed, the folder for
// recordings filling up or read-only, the helper frozen past the stop's patience. Each row
// checks what the program reports (its log and the toolbar call), that the recording ended, and
// what it kept: a playable file as long as what was recorded before the fault.
//
// The process runs in a mount namespace of its own (see main), so the rows can mount a small
// tmpfs or a read-only bind mount over the folder for recordings (TMPDIR) without anybody else
// seeing it.
#include "recorder/recorder.h"
#include "test_app.h"
#include "util/process.h"
#include "xvfb_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <expected>
#include <fstream>
#include <iostream>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool PRIVATE_MOUNTS = false;

bool wait_until(const std::function<bool()>& pred, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool log_has_prefix(const std::string& prefix) {
    for (const auto& line : get_logs())
        if (line.starts_with(prefix)) return true;
    return false;
}

std::string log_text() {
    std::string out;
    for (const auto& line : get_logs())
        out += line + "\n";
    return out;
}

// Whether the helper of this build reports its faults in words ("ERROR:" lines) and ends a
// recording it cannot go on with; a helper from before that only writes to its error stream.
bool helper_reports_faults() {
    for (const auto& entry : fs::directory_iterator(fs::path(MAVU_CAPTURE).parent_path())) {
        if (!entry.path().filename().string().starts_with("mavu-capture")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (bytes.str().find("FINISHING") != std::string::npos) return true;
    }
    return false;
}

constexpr std::string_view ENDED_CALL = "window.__onRecordingEnded && window.__onRecordingEnded(";

std::vector<json> ended_calls(TestApp& t) {
    std::vector<json> out;
    for (const auto& script : t.shell.scripts("toolbar"))
        if (script.starts_with(ENDED_CALL))
            out.push_back(json::parse(script.substr(ENDED_CALL.size(),
                                                    script.size() - ENDED_CALL.size() - 1)));
    return out;
}

// The file's duration in seconds (or its video stream's, with `stream` "v:0") when ffmpeg decodes
// it whole without an error; else what went wrong.
std::expected<double, std::string> playable_duration(const fs::path& file,
                                                     const std::string& stream = "") {
    auto decoded = run_process({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    if (!decoded || !decoded->success())
        return std::unexpected("ffmpeg cannot decode it: " + (decoded ? decoded->stderr_bytes : decoded.error()));
    std::vector<std::string> argv{"ffprobe", "-v", "error", "-show_entries", "format=duration"};
    if (!stream.empty())
        argv = {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                "stream=duration"};
    argv.insert(argv.end(), {"-of", "csv=p=0", file.string()});
    auto probe = run_process(argv);
    if (!probe || !probe->success()) return std::unexpected("ffprobe fails on it");
    try {
        return std::stod(probe->stdout_bytes);
    } catch (...) {
        return std::unexpected("no duration: " + probe->stdout_bytes);
    }
}

enum class Fault { KillHelper, KillSoundServer, DiskFills, ReadOnlyFolder, HelperFrozen };

struct Row {
    const char* name;
    Fault fault;
    // The reason the toolbar is given by a helper that reports its faults.
    const char* reason;
    // Something is kept at the recording's path.
    bool kept;
    // Only a helper that reports its faults ends the recording at this fault.
    bool needs_fault_reports;
};

const Row ROWS[] = {
    {"HelperKilled", Fault::KillHelper, "The recorder stopped unexpectedly", false, false},
    {"SoundServerKilled", Fault::KillSoundServer, "The sound server stopped", true, true},
    {"DiskFills", Fault::DiskFills, "The disk is full", true, true},
    {"ReadOnlyFolder", Fault::ReadOnlyFolder, "The folder for recordings cannot be written", false,
     false},
    {"HelperFrozenPastTheStop", Fault::HelperFrozen, "The recording took too long to finish", true,
     false},
};

// Rows are named by their name in test listings.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class RecordingFaults : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const Row& row = GetParam();
        if (row.needs_fault_reports && !helper_reports_faults())
            GTEST_SKIP() << "the capture helper of this build does not report faults yet";
        if ((row.fault == Fault::DiskFills || row.fault == Fault::ReadOnlyFolder) &&
            !PRIVATE_MOUNTS)
            GTEST_SKIP() << "no private mount namespace (needs root)";
        xvfb = XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        start_sound_server();
        // Something that moves, so that the frames carry weight.
        auto mover = spawn_process(
            {HELPER_TESTWIN, "--geometry", "900x600+100+100", "--title", "Mover", "--animate"},
            {.pipe_stdout = true});
        ASSERT_TRUE(mover) << mover.error();
        mover_pid = mover->pid;
        mover_out = std::move(mover->stdout_fd);

        t.config.capture_helper_path = MAVU_CAPTURE;
        t.platform.set_display(1, Rect{0, 0, 1440, 900});
        t.platform.set_main_display(1);
        t.shell.add_window("toolbar");
        auto settings = t.state.recording_settings.get();
        settings.cursor_tracking_enabled = false;
        settings.mic_enabled = true;
        settings.system_audio_enabled = true;
        settings.webcam_enabled = false;
        t.state.recording_settings.set(settings);
    }

    void TearDown() override {
        if (helper_pid > 0) {
            ::kill(helper_pid, SIGCONT);
            ::kill(helper_pid, SIGKILL);
            // Reaped only once its exit watcher is done with the program.
            EXPECT_TRUE(wait_until([&] { return ::kill(helper_pid, 0) != 0 && errno == ESRCH; },
                                   30s));
        }
        if (mounted) ::umount2(t.tmp.c_str(), MNT_DETACH);
        if (mover_pid > 0) {
            ::kill(mover_pid, SIGKILL);
            ::waitpid(mover_pid, nullptr, 0);
        }
        if (pulse_pid > 0) {
            ::kill(pulse_pid, SIGKILL);
            ::waitpid(pulse_pid, nullptr, 0);
        }
        if (!pulse_dir.empty()) fs::remove_all(pulse_dir);
    }

    void start_sound_server() {
        char pattern[] = "/tmp/mavu-faults-pulse-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        pulse_dir = pattern;
        const std::string dir = pulse_dir.string();
        std::ofstream(pulse_dir / "server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir
            << "/native\n"
               "load-module module-null-sink sink_name=speakers rate=48000\n"
               "load-module module-null-sink sink_name=micfeed rate=48000\n"
               "load-module module-remap-source source_name=testmic master=micfeed.monitor\n"
               "set-default-sink speakers\nset-default-source testmic\n";
        std::ofstream(pulse_dir / "client.conf") << "autospawn = no\n";
        ::setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
        auto server = spawn_process(
            {"sh", "-c",
             fmt::format("HOME={0} XDG_RUNTIME_DIR={0} PULSE_RUNTIME_PATH={0} "
                         "PULSE_STATE_PATH={0} DISPLAY= DBUS_SESSION_BUS_ADDRESS=disabled: "
                         "exec pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 "
                         "--use-pid-file=no -F {0}/server.pa >{0}/log 2>&1",
                         dir)});
        ASSERT_TRUE(server) << server.error();
        pulse_pid = server->pid;
        ASSERT_TRUE(wait_until(
            [] {
                auto info = run_process({"pactl", "info"});
                return info && info->success();
            },
            60s))
            << "the PulseAudio server did not come up";
    }

    void mount_over_recordings(Fault fault) {
        const char* folder = t.tmp.c_str();
        if (fault == Fault::DiskFills) {
            ASSERT_EQ(::mount("tmpfs", folder, "tmpfs", 0, "size=48m"), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(::mount(folder, folder, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
        }
        mounted = true;
    }

    // Writes into the folder until it is full.
    void fill_folder() {
        int fd = ::open((t.tmp / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(1 << 16, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        std::vector<char> small(512, 'x');
        while (::write(fd, small.data(), small.size()) > 0) {
        }
        ::close(fd);
    }

    TestApp t;
    std::unique_ptr<XvfbServer> xvfb;
    fs::path pulse_dir;
    pid_t pulse_pid = -1;
    pid_t mover_pid = -1;
    UniqueFd mover_out;
    pid_t helper_pid = -1;
    bool mounted = false;
};

} // namespace

TEST_P(RecordingFaults, RecordingEndsAndKeepsWhatWasRecorded) {
    const Row& row = GetParam();
    const bool reports = helper_reports_faults();
    if (row.fault == Fault::DiskFills || row.fault == Fault::ReadOnlyFolder)
        mount_over_recordings(row.fault);

    auto started = t.call("start_recording", {{"sourceType", "screen"}});
    ASSERT_TRUE(started && started->has_value());
    helper_pid = static_cast<pid_t>(recorder::CAPTURE_PID.load());
    ASSERT_GT(helper_pid, 0);
    const std::string video = recorder::VIDEO_OUTPUT_PATH.get()->string();

    // Seconds recorded before the fault; nothing for a fault before the first frame.
    std::optional<double> recorded;
    double frozen_for = 0;
    std::future<std::optional<CommandResult>> stop;
    if (row.fault != Fault::ReadOnlyFolder) {
        ASSERT_TRUE(wait_until([] { return log_has_prefix("[mavu-capture] FIRST_FRAME"); }, 60s))
            << log_text();
        const auto first_frame = Clock::now();
        std::this_thread::sleep_for(3s);
        recorded = std::chrono::duration<double>(Clock::now() - first_frame).count();
        switch (row.fault) {
        case Fault::KillHelper:
            ::kill(helper_pid, SIGKILL);
            break;
        case Fault::KillSoundServer:
            ::kill(pulse_pid, SIGKILL);
            break;
        case Fault::DiskFills:
            // The helper records on into room it set aside; the fault comes when that is used
            // up, and the helper says so at once.
            fill_folder();
            ASSERT_TRUE(wait_until([] { return log_has_prefix("[mavu-capture] ERROR:"); }, 120s))
                << log_text();
            recorded = std::chrono::duration<double>(Clock::now() - first_frame).count();
            break;
        case Fault::HelperFrozen:
            ::kill(helper_pid, SIGSTOP);
            stop = std::async(std::launch::async, [&] { return t.call("stop_recording"); });
            break;
        case Fault::ReadOnlyFolder:
            break;
        }
    }

    if (row.fault == Fault::HelperFrozen) {
        // 10 s without a sign, then 6 s for the file: the stop gives up and says so, and does
        // not wait for the helper.
        const auto frozen = Clock::now();
        ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
        auto answer = stop.get();
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->has_value());
        EXPECT_TRUE(answer->error().starts_with("Recording file was not created"));
        EXPECT_TRUE(log_has_prefix(
            "ERR: [Mavu] Stop gave up waiting for the capture helper; its file is kept if it "
            "comes: " +
            video));
        EXPECT_TRUE(ended_calls(t).empty());
        ::kill(helper_pid, SIGCONT);
        frozen_for = std::chrono::duration<double>(Clock::now() - frozen).count();
    }

    ASSERT_TRUE(wait_until([&] { return !ended_calls(t).empty(); }, 60s)) << log_text();
    EXPECT_EQ(t.state.recording_state.get(), RecordingState::Idle);
    const json info = ended_calls(t).front();
    const std::string reason = info["reason"];
    if (reports || row.fault == Fault::KillHelper || row.fault == Fault::HelperFrozen)
        EXPECT_EQ(reason, row.reason);
    else
        EXPECT_EQ(reason, recorder::ENDED_UNEXPECTEDLY) << "a helper without words for it";
    const std::string logged =
        row.fault == Fault::HelperFrozen ? "ERR: [Mavu] Recording finished after its stop gave up: "
                                         : "ERR: [Mavu] Recording ended by itself: ";
    EXPECT_TRUE(log_has_prefix(logged + reason)) << log_text();
    EXPECT_EQ(t.call("stop_recording"), CommandResult(std::unexpected("Not recording")));

    if (!row.kept) {
        EXPECT_TRUE(info["recording"].is_null()) << info.dump();
        return;
    }
    ASSERT_TRUE(info["recording"].is_object()) << info.dump() << "\n" << log_text();
    EXPECT_EQ(info["recording"]["videoPath"], video);
    ASSERT_TRUE(t.state.last_recording.get());
    EXPECT_EQ(t.state.last_recording.get()->video_path, video);
    auto duration = playable_duration(video);
    ASSERT_TRUE(duration) << video << " is not playable: " << duration.error();
    if (row.fault == Fault::HelperFrozen) {
        // The helper's clock ran on while it was frozen: the picture stands still over that time,
        // up to the resumed helper's stop.
        auto video_duration = playable_duration(video, "v:0");
        ASSERT_TRUE(video_duration) << video_duration.error();
        EXPECT_GE(*video_duration, *recorded - 1.0);
        EXPECT_LE(*video_duration, *recorded + frozen_for + 1.0);
        if (*duration > *video_duration + 1.0)
            std::cout << "note: the sound runs " << *duration - *video_duration
                      << " s past the picture\n";
    } else {
        EXPECT_NEAR(*duration, *recorded, 1.0) << "seconds kept against seconds recorded";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RecordingFaults, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// The rows mount over the folder for recordings: in a mount namespace of this process alone,
// made before any thread starts (a process with threads cannot leave its namespace).
int main(int argc, char** argv) {
    PRIVATE_MOUNTS = ::unshare(CLONE_NEWNS) == 0 &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
