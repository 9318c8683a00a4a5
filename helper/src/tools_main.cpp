// mavu-capture-tools: device and permission queries, the area picker and the microphone level
// meter of Mavu Recorder, started by mavu-capture in its own place.
#include "mic_monitor.h"
#include "options.h"
#include "output.h"
#include "picker.h"
#include "queries.h"

#include <variant>

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

} // namespace

int main(int argc, char** argv) {
    return mavu::run_command_line(argc, argv, [](const mavu::Command& command) {
        return std::visit(
            Overloaded{
                [](const mavu::RecordOptions&) {
                    mavu::warn("mavu-capture-tools does not record; run mavu-capture");
                    return 2;
                },
                [](const mavu::PickAreaOptions& options) { return mavu::run_picker(options); },
                [](const mavu::MicMonitorOptions& options) {
                    return mavu::run_mic_monitor(options);
                },
                [](mavu::Query query) { return mavu::run_query(query); },
                [](mavu::ShowHelp) {
                    mavu::emit_line(mavu::usage_text());
                    return 0;
                },
            },
            command);
    });
}
