/*
 * Lets tests run the scripted capture helper and read back what each run did. The constructor
 * points the app's configuration at the helper. It passes the log path and script through
 * environment variables, and set_script changes the script for runs started later. runs() rebuilds
 * the whole run list from the helper's JSON-lines log on every call. wait_runs and the destructor
 * poll that list through wait_until.
 */
#include "fake_capture.h"

#include "state.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fmt/core.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

// Checks pred before the deadline, so a predicate that already holds returns at once without
// sleeping, and pred runs at least once even with a zero limit.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Only an exact whole-line match counts; a line that merely contains text does not.
bool log_has(const std::string& text) {
    for (const auto& line : get_logs())
        if (line == text) return true;
    return false;
}

FakeCapture::FakeCapture(TestApp& t, const std::string& script)
    : log_path_((t.dir.path() / "fake-capture.log").string()) {
    t.config.capture_helper_path = MAVU_FAKE_CAPTURE_PATH;
    ::setenv("MAVU_FAKE_LOG", log_path_.c_str(), 1);
    set_script(script);
}

FakeCapture::~FakeCapture() {
    for (const Run& run : runs()) {
        if (run.exit_code) continue;
        // Only a process that is still this helper is killed, never a reused id.
        std::ifstream cmdline("/proc/" + std::to_string(run.pid) + "/cmdline");
        std::string program;
        // cmdline holds NUL-separated arguments, so reading up to the first NUL gives the program
        // path. A pid whose file can't be read leaves program empty and is not killed.
        std::getline(cmdline, program, '\0');
        if (program == MAVU_FAKE_CAPTURE_PATH) ::kill(run.pid, SIGKILL);
    }
    // Waits on every run, including ones that logged an exit, until kill with signal 0 fails with
    // ESRCH, meaning the pid is gone. Each wait is bounded by wait_until's default limit.
    for (const Run& run : runs())
        wait_until([&] { return ::kill(run.pid, 0) != 0 && errno == ESRCH; });
}

void FakeCapture::set_script(const std::string& script) {
    if (script.empty())
        ::unsetenv("MAVU_FAKE_SCRIPT");
    else
        ::setenv("MAVU_FAKE_SCRIPT", script.c_str(), 1);
}

// Doubles backslashes and turns bytes outside printable ASCII into \x with two lowercase hex
// digits; for example, the bytes a and newline give "stdout a\x0a".
std::string FakeCapture::print_step(std::string_view bytes) {
    std::string step = "stdout ";
    for (unsigned char c : bytes) {
        if (c == '\\')
            step += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            step += static_cast<char>(c);
        else
            step += fmt::format("\\x{:02x}", c);
    }
    return step;
}

std::vector<FakeCapture::Run> FakeCapture::runs() {
    std::vector<Run> out;
    std::map<pid_t, std::size_t> index;
    std::ifstream log(log_path_);
    std::string line;
    while (std::getline(log, line)) {
        // Parses without throwing, so a malformed line comes back discarded instead of ending the
        // read.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue; // a line still being written
        pid_t pid = j.at("pid").get<pid_t>();
        if (j.contains("argv")) {
            Run run;
            run.pid = pid;
            auto argv = j["argv"].get<std::vector<std::string>>();
            // Drops argv[0], the program path.
            run.argv.assign(argv.begin() + 1, argv.end());
            run.stop_signals_blocked = j.value("stop_signals_blocked", false);
            run.stdin_is_pipe = j.value("stdin_is_pipe", false);
            // Maps the pid to its run's position so later event lines can update that run; a
            // repeated pid points to the newest run.
            index[pid] = out.size();
            out.push_back(std::move(run));
            continue;
        }
        auto it = index.find(pid);
        // Events from a pid with no start line are ignored.
        if (it == index.end()) continue;
        if (j["event"] == "sigterm") ++out[it->second].sigterms;
        if (j["event"] == "lifeline_closed") out[it->second].lifeline_closed = true;
        if (j["event"] == "exit") out[it->second].exit_code = j["code"].get<int>();
    }
    return out;
}

// Returns the last list read, which has fewer than n runs if the default wait limit passed first.
std::vector<FakeCapture::Run> FakeCapture::wait_runs(std::size_t n) {
    std::vector<Run> r;
    wait_until([&] {
        r = runs();
        return r.size() >= n;
    });
    return r;
}
