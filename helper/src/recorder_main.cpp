// mavu-capture-recorder: the recording part of mavu-capture, which becomes it in its own place.
#include "guard.h"
#include "options.h"
#include "output.h"
#include "recording.h"

#include <string>
#include <string_view>
#include <variant>

int main(int argc, char** argv) {
    return mavu::run_command_line(argc, argv, [](const mavu::Command& command) {
        const auto* options = std::get_if<mavu::RecordOptions>(&command);
        if (options == nullptr) {
            mavu::warn("mavu-capture-recorder only records; run mavu-capture for anything else");
            return 2;
        }
        // Whatever is thrown past the recording's own phases is still said as a fault; the
        // recorders' files are dealt with as they go out of scope.
        return mavu::guarded([options] { return mavu::run_recording(*options); },
                             [](std::string_view what) {
                                 mavu::report_error({"The recorder failed: " + std::string(what),
                                                     "mavu-capture: " + std::string(what)});
                                 return 1;
                             });
    });
}
