// mavu-capture-recorder: the recording half of mavu-capture, which starts it in its own place.
#include "options.h"
#include "output.h"
#include "recording.h"

#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        const auto command = mavu::parse_command_line(args);
        if (!command) {
            mavu::warn("mavu-capture: " + command.error());
            return 2;
        }
        const auto* options = std::get_if<mavu::RecordOptions>(&*command);
        if (options == nullptr) {
            mavu::warn("mavu-capture-recorder only records; run mavu-capture for anything else");
            return 2;
        }
        return mavu::run_recording(*options);
    } catch (const std::exception& error) {
        mavu::warn(std::string("mavu-capture: ") + error.what());
    } catch (...) {
        mavu::warn("mavu-capture: unexpected failure");
    }
    return 1;
}
