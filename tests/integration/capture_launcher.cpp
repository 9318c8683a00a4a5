// Stands in for the program in the capture helper's lifetime tests: starts the helper the way
// the program does (its lifeline on standard input, stop signals held), prints the helper's
// process id and then waits to be killed. The helper shares its standard output and error.
#include "util/process.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto helper = spawn_process(args, {.stdin_mode = Stdin::Lifeline, .block_stop_signals = true});
    if (!helper) {
        std::fprintf(stderr, "capture launcher: %s\n", helper.error().c_str());
        return 1;
    }
    std::printf("%d\n", static_cast<int>(helper->pid));
    std::fflush(stdout);
    while (true)
        ::pause();
}
