/*
 * Checks how each device and permission command turns the capture helper's standard output into a
 * JSON answer. The fixture's query scripts the FakeCapture helper to print given text, runs the
 * command through TestApp::call and returns the answer, so each test pairs raw helper lines with
 * the exact result expected. Lines are matched on exact upper-case prefixes: wrong case, a leading
 * blank or too few fields drops a line, while a trailing CR is removed. Other tests check the
 * option each command passes, the error when the helper is missing, device selection that runs no
 * helper, and the area picker.
 */
#include "fake_capture.h"

#include <cstring>
#include <gtest/gtest.h>

using nlohmann::json;

namespace {

class DeviceQueries : public ::testing::Test {
protected:
    // Runs a command against a helper that prints exactly `output` (and `after` steps).
    CommandResult query(const std::string& command, const std::string& output,
                        json args = json::object(), const std::string& after = "") {
        // The print step comes first and any extra steps follow on new lines, such as writing to
        // standard error or setting an exit status.
        helper.set_script(FakeCapture::print_step(output) + "\n" + after);
        return *t.call(command, std::move(args));
    }

    TestApp t;
    FakeCapture helper{t};
};

json device(const char* id, bool is_default, const char* name) {
    return {{"id", id}, {"isDefault", is_default}, {"name", name}};
}

json window(const char* app, std::uint32_t id, const char* resolution, const char* title) {
    return {{"app", app}, {"id", id}, {"resolution", resolution}, {"title", title}};
}

} // namespace

// A line counts when it has the exact upper-case prefix and at least id, name and flag. isDefault
// holds only for a flag of exactly "1"; later fields are ignored, duplicates are kept in order,
// and a "none" entry is added last.
TEST_F(DeviceQueries, CameraAndMicrophoneLines) {
    struct Case {
        const char* command;
        std::string prefix;
        std::string lower_prefix;
        const char* none_name;
    };
    const Case cases[] = {
        {"get_cameras", "CAMERA|", "camera|", "No Camera"},
        {"get_audio_devices", "AUDIO_INPUT|", "audio_input|", "No Microphone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string& p = c.prefix;
        std::string output = p + "c1|Cam One|1\n" + p + "c2|Cam Two|0\n" + p + "c3|Empty flag|\n" +
                             p + "c4|Flag with blank|1 \n" + p + "c5|Five fields|X|1\n" + p +
                             "c6|Three fields\n" + c.lower_prefix + "c7|Lower case|1\n" + " " + p +
                             "c8|Leading blank|1\n" + "something else\n" + p + "c9|Crlf|1\r\n" + p +
                             "c1|Cam One|1";
        // Standard error and the exit status play no part.
        auto answer =
            query(c.command, output, json::object(), "stderr " + p + "e1|From stderr|1\\n\nexit 3");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(
            *answer,
            json::array({device("c1", true, "Cam One"), device("c2", false, "Cam Two"),
                         device("c3", false, "Empty flag"), device("c4", false, "Flag with blank"),
                         device("c5", false, "Five fields"), device("c9", true, "Crlf"),
                         device("c1", true, "Cam One"), device("none", false, c.none_name)}));
        // nlohmann::json keeps object keys sorted by default, so the dump is compact and in
        // alphabetical key order.
        EXPECT_EQ((*answer)[0].dump(), R"({"id":"c1","isDefault":true,"name":"Cam One"})");

        // With empty output the answer is the "none" entry alone.
        auto empty = query(c.command, "");
        EXPECT_EQ(empty, json::array({device("none", false, c.none_name)}));
    }
}

// Fields are id, app, title and resolution. The title runs from the app to the last colon, so it
// may hold colons, as in "12:30:". The id must be plain decimal up to 4294967295 with at most one
// leading plus; anything else gives 0 and keeps the line. Too few fields or a lower-case prefix
// drops it.
TEST_F(DeviceQueries, WindowLines) {
    std::string output = "WINDOW:1:Safari:Docs: part two:1280x720\n"
                         "WINDOW:2:Terminal:me@box: ~/src: vim:1920x1080\n"
                         "WINDOW:3:Clock:12:30::640x480\n"
                         "WINDOW:4:Empty title::1x1\n"
                         "WINDOW:+7:Plus:T:800x600\n"
                         "WINDOW:4294967295:Max:T:1x1\n"
                         "WINDOW:-1:Negative:T:1x1\n"
                         "WINDOW:4294967296:Too big:T:1x1\n"
                         "WINDOW:abc:Word:T:1x1\n"
                         "WINDOW:7x:Suffix:T:1x1\n"
                         "WINDOW:+:Plus only:T:1x1\n"
                         "WINDOW:+-7:Two signs:T:1x1\n"
                         "WINDOW: 7:Blank:T:1x1\n"
                         "WINDOW:::Empty fields:\n"
                         "WINDOW:9:Four:fields\n"
                         "window:9:lower:T:1x1\n";
    EXPECT_EQ(
        query("list_windows", output),
        json::array({window("Safari", 1, "1280x720", "Docs: part two"),
                     window("Terminal", 2, "1920x1080", "me@box: ~/src: vim"),
                     window("Clock", 3, "640x480", "12:30:"), window("Empty title", 4, "1x1", ""),
                     window("Plus", 7, "800x600", "T"), window("Max", 4294967295u, "1x1", "T"),
                     window("Negative", 0, "1x1", "T"), window("Too big", 0, "1x1", "T"),
                     window("Word", 0, "1x1", "T"), window("Suffix", 0, "1x1", "T"),
                     window("Plus only", 0, "1x1", "T"), window("Two signs", 0, "1x1", "T"),
                     window("Blank", 0, "1x1", "T"), window("", 0, "", "Empty fields")}));
    EXPECT_EQ(query("list_windows", ""), json::array());
}

// Names count every line with the exact prefix, the too-short "DISPLAY:5" included, so id 7
// becomes Display 2. Extra fields are ignored, and the id stays text, so "+01" is kept as written.
TEST_F(DeviceQueries, DisplayLinesAreNumberedInOrderOfAppearance) {
    std::string output = "DISPLAY:5\n"
                         "DISPLAY:7:2560x1440\n"
                         "not a display\n"
                         "DISPLAY:9:1920x1080:extra\n"
                         "display:3:800x600\n"
                         "DISPLAY:+01:1x1\r\n";
    auto display = [](const char* id, const char* name, const char* resolution) {
        return json{{"id", id}, {"name", name}, {"resolution", resolution}};
    };
    EXPECT_EQ(query("list_displays", output), json::array({display("7", "Display 2", "2560x1440"),
                                                           display("9", "Display 3", "1920x1080"),
                                                           display("+01", "Display 4", "1x1")}));
}

// Each value is the text after the colon, kept as is apart from a trailing CR, and a later line
// replaces an earlier one. A permission with no line reads "unknown", and an empty value stays
// empty.
TEST_F(DeviceQueries, PermissionLines) {
    auto states = [](const char* camera, const char* mic, const char* screen) {
        return json{{"camera", camera}, {"mic", mic}, {"screen", screen}};
    };
    struct Case {
        const char* name;
        std::string output;
        json expected;
    };
    const Case cases[] = {
        {"no lines", "", states("unknown", "unknown", "unknown")},
        {"all three", "PERM_CAMERA:authorized\nPERM_MIC:denied\nPERM_SCREEN:authorized\n",
         states("authorized", "denied", "authorized")},
        {"empty value", "PERM_MIC:\n", states("unknown", "", "unknown")},
        {"later line wins", "PERM_SCREEN:denied\nPERM_SCREEN:authorized\n",
         states("unknown", "unknown", "authorized")},
        {"blank kept", "PERM_CAMERA: authorized\r\n", states(" authorized", "unknown", "unknown")},
        {"lower case prefix", "perm_mic:authorized\n", states("unknown", "unknown", "unknown")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query("check_permissions", c.output), c.expected);
    }
}

// Access is granted only when some line equals the marker exactly once a trailing CR is removed. A
// trailing blank, lower case or empty output gives false.
TEST_F(DeviceQueries, AccessRequests) {
    struct Command {
        const char* name;
        std::string granted;
    };
    const Command commands[] = {
        {"request_mic_access", "MIC_ACCESS:granted"},
        {"request_camera_access", "CAMERA_ACCESS:granted"},
        {"request_screen_access", "SCREEN_ACCESS:granted"},
    };
    for (const auto& command : commands) {
        const std::string& g = command.granted;
        std::string lower = g;
        for (auto& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::pair<std::string, bool> cases[] = {
            {"asking\n" + g + "\nthanks\n", true},
            {g, true},
            {g + "\r\n", true},
            {g + " \n", false},
            {lower + "\n", false},
            {"", false},
        };
        for (const auto& [output, expected] : cases) {
            SCOPED_TRACE(std::string(command.name) + ": " + output);
            EXPECT_EQ(query(command.name, output), json(expected));
        }
    }
}

// Windows whose app matches one of the program's own names exactly are skipped, and the first
// window left is returned. The lower-case name in the third call is not one of those names, so it
// is returned ahead of the Editor window.
TEST_F(DeviceQueries, FrontmostWindowSkipsTheProgramsOwn) {
    EXPECT_EQ(query("get_frontmost_window",
                    "WINDOW:1:Mavu:Toolbar:300x60\nWINDOW:2:mavu-recorder:Studio:800x600\n"),
              CommandResult(std::unexpected("No window found")));
    EXPECT_EQ(query("get_frontmost_window", ""), CommandResult(std::unexpected("No window found")));
    EXPECT_EQ(query("get_frontmost_window",
                    "WINDOW:1:Mavu:Toolbar:300x60\nWINDOW:3:mavu:Notes:640x480\n"
                    "WINDOW:4:Editor:Code:1x1\n"),
              window("mavu", 3, "640x480", "Notes"));
}

// Each command runs the helper with exactly one option, and the frontmost-window query uses the
// same option as the window list.
TEST_F(DeviceQueries, EachQueryRunsTheHelperWithItsOption) {
    const std::pair<const char*, const char*> cases[] = {
        {"get_cameras", "--list-cameras"},
        {"get_audio_devices", "--list-audio-inputs"},
        {"list_windows", "--list-windows"},
        {"list_displays", "--list-displays"},
        {"get_frontmost_window", "--list-windows"},
        {"check_permissions", "--check-permissions"},
        {"request_mic_access", "--request-mic"},
        {"request_camera_access", "--request-camera"},
        {"request_screen_access", "--request-screen-access"},
    };
    for (const auto& [command, option] : cases) {
        SCOPED_TRACE(command);
        query(command, "");
        EXPECT_EQ(helper.runs().back().argv, std::vector<std::string>{option});
    }
}

// With no helper at that path, every query returns the system's text for ENOENT. pick_area alone
// puts its own prefix before that text.
TEST_F(DeviceQueries, MissingHelperGivesTheSystemsErrorText) {
    t.config.capture_helper_path = t.dir.path() / "no-helper" / "mavu-capture";
    const std::string enoent = std::strerror(ENOENT);
    for (const char* command : {"get_cameras", "get_audio_devices", "list_windows", "list_displays",
                                "get_frontmost_window", "check_permissions", "request_mic_access",
                                "request_camera_access", "request_screen_access"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(t.call(command), CommandResult(std::unexpected(enoent)));
    }
    EXPECT_EQ(t.call("pick_area"), CommandResult(std::unexpected("pick-area failed: " + enoent)));
}

// Only the exact id "none" disables the device and clears its id; "None" is taken as an ordinary
// device id. The name is required but never stored.
TEST_F(DeviceQueries, SelectingDevices) {
    struct Case {
        const char* command;
        const char* id;
        bool enabled;
        std::optional<std::string> device;
    };
    const Case cases[] = {
        {"select_mic", "Built-in", true, "Built-in"},   {"select_mic", "none", false, std::nullopt},
        {"select_mic", "None", true, "None"},           {"select_camera", "cam 1", true, "cam 1"},
        {"select_camera", "none", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id);
        EXPECT_EQ(t.call(c.command, {{"id", c.id}, {"name", "ignored"}}), json(nullptr));
        auto s = t.state.recording_settings.get();
        bool mic = std::string_view(c.command) == "select_mic";
        EXPECT_EQ(mic ? s.mic_enabled : s.webcam_enabled, c.enabled);
        EXPECT_EQ(mic ? s.mic_device_id : s.camera_device_id, c.device);
    }
    // Without a name the call is refused and nothing changes.
    EXPECT_FALSE(t.call("select_mic", {{"id", "other"}})->has_value());
    EXPECT_EQ(t.state.recording_settings.get().mic_device_id, "None");
    EXPECT_TRUE(helper.runs().empty()) << "no helper run to choose a device";
}

// A numeric displayId is passed as a second argument in text form. null or no displayId gives the
// option alone.
TEST_F(DeviceQueries, PickAreaArguments) {
    const std::pair<json, std::vector<std::string>> cases[] = {
        {{{"displayId", 2}}, {"--pick-area", "2"}},
        {{{"displayId", nullptr}}, {"--pick-area"}},
        {json::object(), {"--pick-area"}},
    };
    for (const auto& [args, argv] : cases) {
        SCOPED_TRACE(args.dump());
        query("pick_area", "AREA:1,2,3,4\n", args);
        EXPECT_EQ(helper.runs().back().argv, argv);
    }
}

// A line needs exactly four integers among its comma-separated pieces, with blanks trimmed around
// each. Pieces that are not numbers, such as "x", "+-1" and "5x", are skipped, and a value outside
// the 32-bit signed range counts as none. An ERROR: line gives its reason as the failure. Any
// output without a usable line means the selection was cancelled.
TEST_F(DeviceQueries, PickAreaLines) {
    auto rect = [](int x, int y, int w, int h) {
        return CommandResult(json{{"h", h}, {"w", w}, {"x", x}, {"y", y}});
    };
    const CommandResult cancelled = std::unexpected("Area selection cancelled");
    struct Case {
        const char* name;
        std::string output;
        CommandResult expected;
    };
    const Case cases[] = {
        {"four numbers", "AREA:100,200,640,480\n", rect(100, 200, 640, 480)},
        {"blanks and negatives", "AREA: -10 ,\t-20, 30 ,40 \n", rect(-10, -20, 30, 40)},
        {"plus signs", "AREA:+1,2,3,4\n", rect(1, 2, 3, 4)},
        {"three numbers, then a good line", "AREA:1,2,3\nAREA:5,6,7,8\n", rect(5, 6, 7, 8)},
        {"five numbers only", "AREA:1,2,3,4,5\n", cancelled},
        {"a word among five pieces", "AREA:1,x,2,3,4\n", rect(1, 2, 3, 4)},
        {"two signs and a suffix are no numbers", "AREA:+-1,2,3,4,5x,6\n", rect(2, 3, 4, 6)},
        {"crlf", "AREA:1,2,3,4\r\n", rect(1, 2, 3, 4)},
        {"out of range", "AREA:1,2,3,2147483648\n", cancelled},
        {"range limits", "AREA:-2147483648,2147483647,0,0\n",
         rect(-2147483647 - 1, 2147483647, 0, 0)},
        {"lower-case prefix", "area:1,2,3,4\n", cancelled},
        {"blank before the prefix", " AREA:1,2,3,4\n", cancelled},
        {"other lines only", "picking...\n", cancelled},
        {"empty output", "", cancelled},
        {"the picker's reason", "note\nERROR:The screen needs X11\r\n",
         std::unexpected("pick-area failed: The screen needs X11")},
        {"a reason in lower case is none", "error:The screen needs X11\n", cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query("pick_area", c.output), c.expected);
    }
}
