/*
 * Turns the arguments after the program name into one Command, and runs the program's work around
 * that parse. parse_command_line chooses by the first argument alone: help, a query, --pick-area
 * or --mic-monitor, and otherwise a recording. A recording is read in two passes.
 * collect_record_options checks each argument against kRecordOptions and gathers name-to-value
 * views into the argument strings. build_record_options then checks the values and how they
 * combine, and fills RecordOptions. Every refusal is a sentence returned as the unexpected value,
 * which run_command_line prints with a program prefix before exiting with status 2.
 */
#include "options.h"

#include "guard.h"
#include "output.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mavu {
namespace {

constexpr std::string_view kUsage = R"(Usage:
  mavu-capture --output PATH --mode screen|window|area [--fps N] [--window ID]
               [--display ID] [--crop X,Y,W,H] [--no-system-audio]
               [--no-mic | --mic-device ID]
               [--webcam [--webcam-device ID] --webcam-output PATH]
      Record until SIGTERM. Prints FIRST_FRAME when the first frame is captured.
  mavu-capture --pick-area [DISPLAY_ID]     Drag out an area; prints AREA:x,y,w,h.
  mavu-capture --mic-monitor [DEVICE_ID]    Print MIC_LEVEL:<rms> lines until SIGTERM.
  mavu-capture --list-cameras | --list-audio-inputs | --list-windows | --list-displays
  mavu-capture --check-permissions | --request-mic | --request-camera
               | --request-screen-access
Exit status: 0 on success, 1 when the work failed or the picker was cancelled,
2 for bad options.)";

// Commands that stand alone and take no operand. parse_command_line accepts them only as the sole
// argument, and collect_record_options refuses them anywhere later. std::less<> lets find and
// contains look up a string_view without building a key.
const std::map<std::string_view, Query, std::less<>> kQueries = {
    {"--list-cameras", Query::ListCameras},
    {"--list-audio-inputs", Query::ListAudioInputs},
    {"--list-windows", Query::ListWindows},
    {"--list-displays", Query::ListDisplays},
    {"--check-permissions", Query::CheckPermissions},
    {"--request-mic", Query::RequestMic},
    {"--request-camera", Query::RequestCamera},
    {"--request-screen-access", Query::RequestScreen},
};

// Recording options; true when the option takes a value.
const std::map<std::string_view, bool, std::less<>> kRecordOptions = {
    {"--output", true},           {"--fps", true},           {"--mode", true},
    {"--window", true},           {"--display", true},       {"--crop", true},
    {"--mic-device", true},       {"--webcam-device", true}, {"--webcam-output", true},
    {"--no-system-audio", false}, {"--no-mic", false},       {"--webcam", false},
};

// Accepts only text that is wholly a number; anything else gives nullopt. Example: '30' gives 30.
// '30fps' stops at 'f', so ptr != end. '+5' is refused by from_chars, and '99999999999' for int
// gives result_out_of_range.
template <class Int> std::optional<Int> parse_integer(std::string_view text, int base = 10) {
    Int value{};
    const char* end = text.data() + text.size();
    // from_chars reads the range up to `end`; it needs no terminating null.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// X tools print window ids in hex, so both forms are taken.
std::optional<std::uint32_t> parse_id(std::string_view text) {
    // Example: '0x1a' drops the prefix and reads 1a in base 16 as 26, while '26' reads as 26 in
    // base 10. A bare '0x' leaves an empty text and is refused, as is a minus sign for this
    // unsigned type.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        return parse_integer<std::uint32_t>(text.substr(2), 16);
    }
    return parse_integer<std::uint32_t>(text);
}

// Parses each comma-separated piece as it goes, and the first piece that is not a whole number
// ends the loop with the error below. Success needs exactly four pieces: '10,20,640,480' gives
// Crop{10,20,640,480}. '1,2,3' reaches its last piece with three parts, and '1,2,3,4,5' with five,
// so both fail. X and Y may be negative.
std::expected<Crop, std::string> parse_crop(std::string_view text) {
    std::vector<int> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const auto piece =
            text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const auto value = parse_integer<int>(piece);
        if (!value) {
            break;
        }
        parts.push_back(*value);
        if (comma == std::string_view::npos) {
            if (parts.size() == 4) {
                if (parts[2] <= 0 || parts[3] <= 0) {
                    return std::unexpected("--crop needs a positive width and height, got " +
                                           in_quotes(text));
                }
                return Crop{parts[0], parts[1], parts[2], parts[3]};
            }
            break;
        }
        start = comma + 1;
    }
    return std::unexpected("--crop takes X,Y,W,H as four whole numbers, got " + in_quotes(text));
}

// The recording options given, by name; empty for one that takes no value.
using GivenOptions = std::map<std::string_view, std::string_view, std::less<>>;

// nullopt means the option was not given. An empty view means it was given with an empty value, or
// is a flag.
std::optional<std::string_view> given_value(const GivenOptions& given, std::string_view name) {
    auto it = given.find(name);
    if (it == given.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Must run after options.output is set, because the last check compares against it. Webcam-only
// options without --webcam are refused rather than ignored.
std::expected<void, std::string> add_webcam(const GivenOptions& given, RecordOptions& options) {
    options.webcam = given.contains("--webcam");
    const auto webcam_device = given_value(given, "--webcam-device");
    const auto webcam_output = given_value(given, "--webcam-output");
    if (!options.webcam && (webcam_device || webcam_output)) {
        return std::unexpected("--webcam-device and --webcam-output need --webcam");
    }
    if (!options.webcam) {
        return {};
    }
    if (!webcam_output || webcam_output->empty()) {
        return std::unexpected("--webcam needs --webcam-output PATH");
    }
    options.webcam_output = std::string(*webcam_output);
    if (webcam_device) {
        options.webcam_device = std::string(*webcam_device);
    }
    if (options.webcam_output == options.output) {
        return std::unexpected("--webcam-output must differ from --output");
    }
    return {};
}

// Checks in a fixed order and stops at the first problem: output, mode, fps, ids, the window
// requirement, crop, microphone, then webcam. Options not given keep RecordOptions' defaults, such
// as 30 fps with all audio on.
std::expected<RecordOptions, std::string> build_record_options(const GivenOptions& given) {
    RecordOptions options;
    auto value = [&](std::string_view name) { return given_value(given, name); };

    const auto output = value("--output");
    if (!output || output->empty()) {
        return std::unexpected("a recording needs --output PATH");
    }
    options.output = std::string(*output);

    const auto mode = value("--mode");
    if (!mode) {
        return std::unexpected("a recording needs --mode screen, window or area");
    }
    if (*mode == "screen") {
        options.mode = CaptureMode::Screen;
    } else if (*mode == "window") {
        options.mode = CaptureMode::Window;
    } else if (*mode == "area") {
        options.mode = CaptureMode::Area;
    } else {
        return std::unexpected("--mode must be screen, window or area, got " + in_quotes(*mode));
    }

    if (const auto fps = value("--fps")) {
        const auto parsed = parse_integer<int>(*fps);
        // Example: '60' passes, while '0', '241' and '60.5' are refused.
        if (!parsed || *parsed < 1 || *parsed > 240) {
            return std::unexpected("--fps must be a whole number from 1 to 240, got " +
                                   in_quotes(*fps));
        }
        options.fps = *parsed;
    }
    // One parse serves both ids: each pair holds an option name and the member its parsed id goes
    // into.
    for (auto [name, target] :
         {std::pair{"--window", &options.window}, std::pair{"--display", &options.display}}) {
        if (const auto text = value(name)) {
            *target = parse_id(*text);
            if (!*target) {
                return std::unexpected(std::string(name) + " takes a numeric id, got " +
                                       in_quotes(*text));
            }
        }
    }
    if (options.mode == CaptureMode::Window && !options.window) {
        return std::unexpected("--mode window needs --window ID");
    }
    if (const auto crop = value("--crop")) {
        auto parsed = parse_crop(*crop);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        options.crop = *parsed;
    }

    // A mic device given together with --no-mic is refused rather than ignored.
    options.system_audio = !given.contains("--no-system-audio");
    options.mic = !given.contains("--no-mic");
    if (const auto device = value("--mic-device")) {
        if (!options.mic) {
            return std::unexpected("--no-mic and --mic-device cannot be used together");
        }
        options.mic_device = std::string(*device);
    }
    if (auto added = add_webcam(given, options); !added) {
        return std::unexpected(added.error());
    }
    return options;
}

// --pick-area and --mic-monitor, with their one optional operand.
std::expected<Command, std::string> parse_operand_command(std::span<const std::string_view> args) {
    // args.front() is the command itself, so args holds at most that and one operand.
    const std::string_view first = args.front();
    if (args.size() > 2) {
        return std::unexpected(in_quotes(first) + " takes at most one argument, got " +
                               in_quotes(args[2]));
    }
    const std::optional<std::string_view> operand =
        args.size() == 2 ? std::optional(args[1]) : std::nullopt;
    // Stops, for example, '--mic-monitor --no-mic' from taking '--no-mic' as a device name.
    if (operand && operand->starts_with("--")) {
        return std::unexpected(in_quotes(first) + " cannot be combined with " +
                               in_quotes(*operand));
    }
    if (first == "--mic-monitor") {
        MicMonitorOptions options;
        if (operand && !operand->empty()) {
            options.device = std::string(*operand);
        }
        return options;
    }
    PickAreaOptions options;
    // Unlike the monitor's device, the display must be a decimal or 0x-hex id, so an empty operand
    // is refused here.
    if (operand) {
        options.display = parse_id(*operand);
        if (!options.display) {
            return std::unexpected("--pick-area takes a numeric display id, got " +
                                   in_quotes(*operand));
        }
    }
    return options;
}

// The recording options by name, each at most once, with its value where it takes one.
std::expected<GivenOptions, std::string>
collect_record_options(std::span<const std::string_view> args) {
    // Keys view kRecordOptions' strings (see the emplace below) and values view args, so the
    // result is valid only while the argument strings live.
    GivenOptions given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> inline_value;
        // '--fps=60' splits into the name '--fps' and the inline value '60'. Only text starting
        // with '--' is split, so 'a=b' stays whole and is refused below as an unexpected argument.
        if (const auto eq = name.find('=');
            name.starts_with("--") && eq != std::string_view::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const auto it = kRecordOptions.find(name);
        if (it == kRecordOptions.end()) {
            // A standalone command after the first argument lands here, because parse_command_line
            // recognises one only in first place.
            if (kQueries.contains(name) || name == "--pick-area" || name == "--mic-monitor" ||
                name == "--help") {
                return std::unexpected(in_quotes(name) + " cannot be combined with other options");
            }
            if (!name.starts_with("-")) {
                return std::unexpected("unexpected argument " + in_quotes(name) + " (try --help)");
            }
            return std::unexpected("unknown option " + in_quotes(name) + " (try --help)");
        }
        // Each option is allowed at most once, flags included, so '--no-mic --no-mic' is refused.
        if (given.contains(name)) {
            return std::unexpected("option " + in_quotes(name) + " is given more than once");
        }
        std::string_view value;
        if (it->second) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
                value = args[++i];
            } else {
                return std::unexpected("option " + in_quotes(name) + " needs a value");
            }
        } else if (inline_value) {
            return std::unexpected("option " + in_quotes(name) + " takes no value");
        }
        given.emplace(it->first, value);
    }
    return given;
}

} // namespace

std::string_view usage_text() {
    return kUsage;
}

// Help and queries must stand alone. Anything not matched as a command is read as a recording,
// whose pass reports an unknown first argument.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> args) {
    if (args.empty()) {
        return std::unexpected("no options given (try --help)");
    }

    const std::string_view first = args.front();
    if (first == "--help" || first == "-h") {
        if (args.size() > 1) {
            return std::unexpected(in_quotes(first) + " takes no further arguments");
        }
        return ShowHelp{};
    }
    if (const auto it = kQueries.find(first); it != kQueries.end()) {
        if (args.size() > 1) {
            return std::unexpected(in_quotes(first) + " takes no further arguments, got " +
                                   in_quotes(args[1]));
        }
        return it->second;
    }
    if (first == "--pick-area" || first == "--mic-monitor") {
        return parse_operand_command(args);
    }
    const auto given = collect_record_options(args);
    if (!given) {
        return std::unexpected(given.error());
    }
    auto options = build_record_options(*given);
    if (!options) {
        return std::unexpected(options.error());
    }
    return *options;
}

// argv[0] is skipped, and the views point into argv. A parse error gives 2 without calling run;
// otherwise run's result is the status. The second lambda gets the text of a failure that guarded
// caught, prints it and gives 1.
int run_command_line(int argc, char** argv, const std::function<int(const Command&)>& run) {
    return guarded(
        [&] {
            const std::vector<std::string_view> args(argv + 1, argv + argc);
            const auto command = parse_command_line(args);
            if (!command) {
                warn("mavu-capture: " + command.error());
                return 2;
            }
            return run(*command);
        },
        [](std::string_view what) {
            warn("mavu-capture: " + std::string(what));
            return 1;
        });
}

} // namespace mavu
