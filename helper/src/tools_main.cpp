// mavu-capture-tools: device and permission queries, the area picker and the microphone level
// meter of Mavu Recorder, started by mavu-capture in its own place.
#include "mic_monitor.h"
#include "options.h"
#include "output.h"
#include "picker.h"
#include "queries.h"

#include <exception>
#include <string>
#include <vector>

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

int run(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto command = mavu::parse_command_line(args);
    if (!command) {
        mavu::warn("mavu-capture: " + command.error());
        return 2;
    }
    return std::visit(
        Overloaded{
            [](const mavu::RecordOptions&) {
                mavu::warn("mavu-capture-tools does not record; run mavu-capture");
                return 2;
            },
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
