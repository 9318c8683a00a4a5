// mavu-capture: device and permission queries, the area picker and the microphone level meter
// of Mavu Recorder; recordings are made by mavu-capture-recorder, which this program becomes.
#include "mic_monitor.h"
#include "options.h"
#include "output.h"
#include "picker.h"
#include "queries.h"
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

// The process stays the same (the program signals this process id), so the stop signals are
// blocked first: one that arrives while the recorder loads waits for it.
int start_recorder(int argc, char** argv) {
    if (auto blocked = mavu::block_stop_signals(); !blocked) {
        mavu::warn("mavu-capture: " + blocked.error());
        return 1;
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        mavu::warn("mavu-capture: cannot find its own folder: " + ec.message());
        return 1;
    }
    const std::string recorder = (self.parent_path() / "mavu-capture-recorder").string();
    std::vector<char*> args{const_cast<char*>(recorder.c_str())};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    ::execv(recorder.c_str(), args.data());
    mavu::warn("mavu-capture: cannot start " + recorder + ": " + std::strerror(errno));
    return 1;
}

int run(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto command = mavu::parse_command_line(args);
    if (!command) {
        mavu::warn("mavu-capture: " + command.error());
        return 2;
    }
    return std::visit(
        Overloaded{
            [&](const mavu::RecordOptions&) { return start_recorder(argc, argv); },
            [](const mavu::PickAreaOptions& options) { return mavu::run_picker(options); },
            [](const mavu::MicMonitorOptions& options) { return mavu::run_mic_monitor(options); },
            [](mavu::Query query) { return mavu::run_query(query); },
            [](mavu::ShowHelp) {
                mavu::emit_line(mavu::usage_text());
                return 0;
            },
        },
        *command);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        mavu::warn(std::string("mavu-capture: ") + error.what());
    } catch (...) {
        mavu::warn("mavu-capture: unexpected failure");
    }
    return 1;
}
