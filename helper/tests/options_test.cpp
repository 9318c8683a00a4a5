/*
 * Checks parse_command_line, which turns the helper's argument list into a Command: a recording
 * with its RecordOptions, a standalone mode (area picking, microphone monitoring) or a plain
 * Query. A local parse wrapper lets each test write its arguments as a braced list of string
 * views. Results are read with std::get on the parsed command, so each test also pins which
 * alternative a command line produces. Refusals are table-driven: each bad line must fail, and its
 * error text must contain a short expected phrase.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavu {
namespace {

// Takes the vector by value so a braced list of literals can be passed straight in.
std::expected<Command, std::string> parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

TEST(Options, RecordingTakesEveryOptionTheProgramPasses) {
    const auto command = parse({"--output",
                                "/tmp/a.mp4",
                                "--fps",
                                "60",
                                "--mode",
                                "area",
                                "--window",
                                "7",
                                "--display",
                                "4294967295",
                                "--crop",
                                "-10,20,301,201",
                                "--no-system-audio",
                                "--mic-device",
                                "alsa_input.usb",
                                "--webcam",
                                "--webcam-device",
                                "/dev/video2",
                                "--webcam-output",
                                "/tmp/w.mp4"});
    // ASSERT stops the test here, so the std::get below only runs on a parsed command; on failure
    // the parser's own message is printed.
    ASSERT_TRUE(command.has_value()) << command.error();
    const auto& options = std::get<RecordOptions>(*command);
    EXPECT_EQ(options.output, "/tmp/a.mp4");
    EXPECT_EQ(options.fps, 60);
    EXPECT_EQ(options.mode, CaptureMode::Area);
    EXPECT_EQ(options.window, 7U);
    // 4294967295 is the largest 32-bit unsigned value and is accepted, while 4294967296 is refused
    // in the bad-case table.
    EXPECT_EQ(options.display, 4294967295U);
    // A negative x and odd sizes pass the parser unchanged; clipping and rounding to even sizes
    // happen later in region_for.
    EXPECT_EQ(options.crop, (Crop{-10, 20, 301, 201}));
    EXPECT_FALSE(options.system_audio);
    // mic stays true because it is on by default; only --no-mic turns it off, and giving
    // --mic-device alone does not need a separate switch.
    EXPECT_TRUE(options.mic);
    EXPECT_EQ(options.mic_device, "alsa_input.usb");
    EXPECT_TRUE(options.webcam);
    EXPECT_EQ(options.webcam_device, "/dev/video2");
    EXPECT_EQ(options.webcam_output, "/tmp/w.mp4");
}

// With only the required options, fps is 30, mic follows --no-mic, system audio and crop keep
// their defaults, and the webcam stays off.
TEST(Options, RecordingDefaults) {
    const auto command = parse({"--output", "a.mp4", "--mode", "screen", "--no-mic"});
    ASSERT_TRUE(command.has_value()) << command.error();
    const auto& options = std::get<RecordOptions>(*command);
    EXPECT_EQ(options.fps, 30);
    EXPECT_FALSE(options.mic);
    EXPECT_TRUE(options.system_audio);
    EXPECT_FALSE(options.webcam);
    EXPECT_FALSE(options.crop.has_value());
}

// Each standalone mode takes at most one operand, and a missing operand leaves the field as
// nullopt rather than a default.
TEST(Options, StandaloneModesTakeTheirOptionalOperand) {
    EXPECT_EQ(std::get<PickAreaOptions>(*parse({"--pick-area"})).display, std::nullopt);
    EXPECT_EQ(std::get<PickAreaOptions>(*parse({"--pick-area", "2"})).display, 2U);
    EXPECT_EQ(std::get<MicMonitorOptions>(*parse({"--mic-monitor"})).device, std::nullopt);
    // The device name is kept whole, spaces and '|' included.
    EXPECT_EQ(std::get<MicMonitorOptions>(*parse({"--mic-monitor", "a b|c"})).device, "a b|c");
    EXPECT_EQ(std::get<Query>(*parse({"--list-windows"})), Query::ListWindows);
    EXPECT_EQ(std::get<Query>(*parse({"--request-screen-access"})), Query::RequestScreen);
}

// One refused command line and a phrase its error must contain; a substring is enough, so the
// table does not pin the whole message text.
struct BadCase {
    std::vector<std::string_view> args;
    std::string_view message;
};

TEST(Options, BadCommandLinesAreRefusedWithAReason) {
    // "--output --mode screen" fails with "needs a value", so a following option name is not taken
    // as the value. "--no-mic=yes" shows that the name=value spelling is recognised and refused
    // for a flag.
    const std::vector<BadCase> cases = {
        {{}, "no options"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--output", "a.mp4"}, "needs --mode"},
        {{"--mode", "screen"}, "needs --output"},
        {{"--output", "a.mp4", "--mode", "Screen"}, "--mode must be"},
        {{"--output", "a.mp4", "--mode", "window"}, "needs --window"},
        {{"--output", "a.mp4", "--mode", "screen", "--fps", "0"}, "--fps"},
        {{"--output", "a.mp4", "--mode", "screen", "--fps", "30x"}, "--fps"},
        {{"--output", "a.mp4", "--mode", "screen", "--fps"}, "needs a value"},
        {{"--output", "--mode", "screen"}, "needs a value"},
        {{"--output", "a.mp4", "--mode", "screen", "--display", "-1"}, "numeric id"},
        {{"--output", "a.mp4", "--mode", "screen", "--display", "4294967296"}, "numeric id"},
        {{"--output", "a.mp4", "--mode", "area", "--crop", "1,2,3"}, "four whole numbers"},
        {{"--output", "a.mp4", "--mode", "area", "--crop", "1,2,3,4,5"}, "four whole numbers"},
        {{"--output", "a.mp4", "--mode", "area", "--crop", "1,2,0,4"}, "positive width"},
        {{"--output", "a.mp4", "--mode", "screen", "--no-mic", "--mic-device", "x"},
         "cannot be used together"},
        {{"--output", "a.mp4", "--mode", "screen", "--webcam"}, "needs --webcam-output"},
        {{"--output", "a.mp4", "--mode", "screen", "--webcam-output", "w.mp4"}, "need --webcam"},
        {{"--output", "a.mp4", "--mode", "screen", "--webcam", "--webcam-output", "a.mp4"},
         "must differ"},
        {{"--output", "a.mp4", "--output", "b.mp4", "--mode", "screen"}, "more than once"},
        {{"--output", "a.mp4", "--mode", "screen", "--no-mic=yes"}, "takes no value"},
        {{"--output", "a.mp4", "--mode", "screen", "--list-windows"}, "cannot be combined"},
        {{"--list-windows", "--list-displays"}, "no further arguments"},
        {{"--pick-area", "main"}, "numeric display id"},
        {{"--pick-area", "1", "2"}, "at most one argument"},
        {{"--mic-monitor", "--no-mic"}, "cannot be combined"},
    };
    for (const auto& bad : cases) {
        const auto command = parse(bad.args);
        // ASSERT ends the test at the first line that is wrongly accepted and prints its
        // arguments, so the error() call below is never reached on a success.
        ASSERT_FALSE(command.has_value()) << "accepted: " << testing::PrintToString(bad.args);
        EXPECT_NE(command.error().find(bad.message), std::string::npos)
            << "message: " << command.error();
    }
}

} // namespace
} // namespace mavu
