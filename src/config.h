// Run-time configuration of the core: the build settings, plus what tests point elsewhere
// (service bases, helper path, desktop commands, wait intervals).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

using std::chrono::milliseconds;

// Every fixed wait of the program, so tests can shorten them.
struct Timings {
    milliseconds overlay_conversion_delay{150};
    milliseconds stop_exit_poll{100};
    int stop_exit_checks = 100;
    milliseconds stop_file_poll{200};
    int stop_file_checks = 30;
    milliseconds tracking_stop_settle{50};
    milliseconds cursor_sample_period{16};
    milliseconds probe_retry_wait{2000};
    milliseconds update_check_delay{5000};
    // How long a callback connection may stay silent before it gets its reply and is closed.
    milliseconds loopback_read_timeout{5000};
    // A sign-in callback is accepted for this long after the sign-in window closed.
    std::chrono::seconds sign_in_grace{600};
    // A service request or storage upload whose transfer moves no bytes for this long fails
    // (whole seconds: the HTTP client's resolution).
    std::chrono::seconds transfer_stall_limit{60};
};

struct Config {
    std::string app_name = "Mavu";
    std::string app_version;
    std::string app_identifier;
    std::string api_base_url; // https, no trailing slash
    std::string web_base_url; // https, no trailing slash
    std::string api_token_prefix;
    std::filesystem::path capture_helper_path;

    // Update feed: {{target}}, {{arch}} and {{current_version}} are filled in by the updater.
    std::string update_endpoint;
    std::string update_pubkey; // minisign public key (base64)
    std::string update_target = "linux";
    std::string update_arch;

    std::uint16_t auth_callback_port = 14551;

    // Desktop commands, each an argument vector the program appends its arguments to.
    std::vector<std::string> url_opener{"xdg-open"};
    // default_config() adds the filter of the video files the desktop knows.
    std::vector<std::string> file_chooser{"zenity", "--file-selection",
                                          "--title=Select a video to upload"};

    Timings timings;
};

// The configuration of this build.
Config default_config();

// Where the program at `program` finds its capture helper: one path relative to the program's
// own folder, the same in the build tree and in an install. No other place is searched.
std::filesystem::path capture_helper_beside(const std::filesystem::path& program);

// ---- the file chooser's filter

// The desktop's MIME glob files (mime/globs2), most important first: the user's data folder,
// then the system's ($XDG_DATA_HOME, $XDG_DATA_DIRS, or their defaults). Only those that exist.
std::vector<std::filesystem::path> mime_glob_files();

// The file name patterns that the glob files call a video (types video/*), each made to match
// whatever the letter case of a name (the chooser's patterns are matched case by case). A file
// of higher importance may drop a type's patterns from those after it (__NOGLOBS__). A built-in
// list of common video names when the files give none.
std::vector<std::string> video_name_patterns(const std::vector<std::filesystem::path>& glob_files);

// A glob that matches what `glob` matches, in any letter case: *.mp4 becomes *.[mM][pP]4.
std::string any_case_glob(std::string_view glob);

// The chooser's filter argument for the patterns.
std::string video_filter_argument(const std::vector<std::string>& patterns);
