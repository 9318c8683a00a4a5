// mavu-capture: the capture helper's entry. It becomes the part that does what it is asked for,
// in the same process (the program signals this process id): mavu-capture-recorder for a
// recording, mavu-capture-tools for the queries, the area picker and the level meter. It loads
// nothing but the C++ runtime, so a recording's first frame waits for no library that only the
// other parts need, and the queries wait for none of FFmpeg.
#include "options.h"
#include "output.h"
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

// A recording that cannot start says so as a recording's fault does.
int cannot_start(bool recording, const std::string& detail) {
    if (recording) {
        mavu::report_error({"The recorder failed: " + detail, "mavu-capture: " + detail});
    } else {
        mavu::warn("mavu-capture: " + detail);
    }
    return 1;
}

int become(const char* name, int argc, char** argv, bool recording) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return cannot_start(recording, "cannot find its own folder: " + ec.message());
    }
    const std::string path = (self.parent_path() / name).string();
    std::vector<char*> args{const_cast<char*>(path.c_str())};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    return cannot_start(recording, "cannot start " + path + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    return mavu::run_command_line(argc, argv, [&](const mavu::Command& command) {
        if (std::holds_alternative<mavu::RecordOptions>(command)) {
            // A stop signal that arrives while the recorder loads waits for it.
            if (auto blocked = mavu::block_stop_signals(); !blocked) {
                return cannot_start(true, blocked.error());
            }
            return become("mavu-capture-recorder", argc, argv, true);
        }
        return become("mavu-capture-tools", argc, argv, false);
    });
}
