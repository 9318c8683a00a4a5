// A copy of the shell that tests start as a separate process. Its lines on standard output:
//   "ready <pid>"            its toolbar page has loaded (it is the running instance)
//   "deep-link <payload>"    a deep-link event reached its listener; it then exits 0
//   "restarting <pid>"       it restarts itself (MAVU_HARNESS_RESTARTS > 0, counted down),
//                            after moving MAVU_HARNESS_REPLACE_WITH over its own file if set
//   "restart failed"         ... and that restart returned: it runs on as the running instance
// It listens for deep links only once its page has loaded, so a URL it was started with waits.
// A later instance hands its URLs to the running one and exits 0 without printing anything.
#include "shell_harness.h"
#include "util/process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <unistd.h>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Harness harness;
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = harness.run(
        [](Harness& h) {
            h.reports.wait_for("loaded:/index.html");
            say("ready " + std::to_string(::getpid()));
            if (const char* restarts = std::getenv("MAVU_HARNESS_RESTARTS");
                restarts != nullptr && std::atoi(restarts) > 0) {
                ::setenv("MAVU_HARNESS_RESTARTS", std::to_string(std::atoi(restarts) - 1).c_str(),
                         1);
                // A test's stand-in for a broken update: this file takes the program's place.
                if (const char* replacement = std::getenv("MAVU_HARNESS_REPLACE_WITH"))
                    std::filesystem::rename(replacement,
                                            std::filesystem::read_symlink("/proc/self/exe"));
                say("restarting " + std::to_string(::getpid()));
                h.shell.restart();
                // The new program could not be started: this one runs on as the running
                // instance, and waits for a deep link like any other.
                say("restart failed");
            } else if (std::getenv("MAVU_HARNESS_RESTARTS") != nullptr) {
                return;
            }
            auto got = std::make_shared<std::promise<void>>();
            auto once = std::make_shared<std::once_flag>();
            h.shell.listen("deep-link://new-url", [got, once](const std::string& payload) {
                say("deep-link " + payload);
                std::call_once(*once, [&] { got->set_value(); });
            });
            if (got->get_future().wait_for(30s) != std::future_status::ready)
                throw WaitTimeout("no deep link");
        },
        args);
    exit_process(code < 0 ? 2 : code);
}
