// mavu-capture-recorder: the recording part of mavu-capture, which becomes it in its own place.
#include "options.h"
#include "output.h"
#include "recording.h"

#include <variant>

int main(int argc, char** argv) {
    return mavu::run_command_line(argc, argv, [](const mavu::Command& command) {
        const auto* options = std::get_if<mavu::RecordOptions>(&command);
        if (options == nullptr) {
            mavu::warn("mavu-capture-recorder only records; run mavu-capture for anything else");
            return 2;
        }
        return mavu::run_recording(*options);
    });
}
