// mavu-capture-recorder: the recording part of mavu-capture, which becomes it in its own place.
#include "options.h"
#include "output.h"
#include "recording.h"

#include <exception>
#include <string>
#include <variant>

int main(int argc, char** argv) {
    return mavu::run_command_line(argc, argv, [](const mavu::Command& command) {
        const auto* options = std::get_if<mavu::RecordOptions>(&command);
        if (options == nullptr) {
            mavu::warn("mavu-capture-recorder only records; run mavu-capture for anything else");
            return 2;
        }
        // Whatever is thrown past the recording's own threads is still said as a fault; the
        // recorders' files are dealt with as they go out of scope.
        try {
            return mavu::run_recording(*options);
        } catch (const std::exception& error) {
            mavu::report_error({std::string("The recorder failed: ") + error.what(),
                                std::string("mavu-capture: ") + error.what()});
        }
        return 1;
    });
}
