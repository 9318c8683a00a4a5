// Points a TestApp at the scripted capture helper (tests/fake_helper) and reads back what its
// runs did: their argument vectors, the SIGTERMs they got and how they ended.
#pragma once

#include "test_app.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Waits until pred holds, checking every few milliseconds; false when the limit passes first.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// True when some log line equals text.
bool log_has(const std::string& text);

class FakeCapture {
public:
    struct Run {
        pid_t pid = -1;
        std::vector<std::string> argv; // without the program path
        int sigterms = 0;
        std::optional<int> exit_code;
        // How the program started it: stop signals blocked, standard input a pipe, and
        // whether that pipe has reached its end.
        bool stop_signals_blocked = false;
        bool stdin_is_pipe = false;
        bool lifeline_closed = false;
    };

    // Sets the helper path of t's configuration, the script for every run from now on, and a
    // fresh log in t's folder.
    explicit FakeCapture(TestApp& t, const std::string& script = "");
    // Kills runs that are still alive and waits until every run has been reaped, so no test
    // leaves a helper, or a thread waiting for one, behind.
    ~FakeCapture();

    void set_script(const std::string& script);
    // The script step that writes exactly these bytes to standard output.
    static std::string print_step(std::string_view bytes);
    std::vector<Run> runs();
    // Waits until at least n runs have started; their list.
    std::vector<Run> wait_runs(std::size_t n);

private:
    std::string log_path_;
};
