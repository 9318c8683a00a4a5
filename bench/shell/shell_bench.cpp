// The shell's start-up, memory and bridge figures, each from fresh runs, against an anchor run
// in the same benchmark, turn about: a minimal WebKitGTK app showing a page like the toolbar's
// with the same rendering settings (mavu_shell_anchor_app).
//
//   StartToToolbarShown    from starting the program until its toolbar page shows on screen,
//                          started from the source folder and from $HOME (both the program
//                          and the anchor run in that working folder); --working_folder=DIR
//                          adds a run from DIR; --program=PATH measures another build of
//                          the program (one laid out like the build tree or an install)
//   MemoryWithToolbarOnly  proportional set size of the program and all its processes, 3 s
//                          after the toolbar page shows (and beside it the private dirty
//                          memory, which other programs on the machine do not move);
//                          ...AgainstAnchorWithoutGL the same against the anchor drawing
//                          without GL
//   BridgeRoundTrip        median and p99 of one page call through the bridge
//                          (mavu_shell_bench_app: the program's wiring, driving its page)
//
// Start-up and memory run the program itself (setup hook, tray, servers and all). Each figure
// is the median over the runs that succeeded; a run that fails is counted and left out.
// Needs a desktop: run it through tests/gui/run-under-x (the target run_shell_bench does).
#include "util/process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int START_RUNS = 10;
constexpr int MEMORY_RUNS = 3;
constexpr int ROUND_TRIP_RUNS = 3;
constexpr auto RUN_DEADLINE = 60s;
constexpr auto SETTLE = 3s;

struct Subject {
    const char* name;
    std::vector<std::string> show;      // shows the toolbar page until it is ended
    std::vector<std::string> roundtrip; // prints a "roundtrip" line and exits
};

Subject PROGRAM{"program", {MAVU_PROGRAM}, {MAVU_SHELL_BENCH_APP}};
const Subject ANCHOR{
    "anchor", {MAVU_SHELL_ANCHOR_APP, "show"}, {MAVU_SHELL_ANCHOR_APP, "roundtrip"}};
// The anchor without GL, the lighter way WebKit draws a page: the memory figure to beat.
const Subject ANCHOR_GL_OFF{"anchor without GL", {MAVU_SHELL_ANCHOR_APP, "show", "gl-off"}, {}};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- processes

// One run, in a process group of its own so that it ends with everything it started.
class Run {
public:
    explicit Run(const std::vector<std::string>& argv, bool read_stdout = false,
                 const std::string& working_folder = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!working_folder.empty())
            posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int out[2] = {-1, -1};
        if (read_stdout && ::pipe2(out, O_CLOEXEC) == 0)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attrs;
        posix_spawnattr_init(&attrs);
        posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attrs, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, &attrs, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attrs);
        if (out[1] >= 0) ::close(out[1]);
        stdout_fd_ = UniqueFd(out[0]);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { end(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The first output line that starts with the tag; other lines (the pages' log lines) are
    // passed over.
    std::optional<std::string> line_tagged(const std::string& tag, Clock::time_point deadline) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (line.starts_with(tag + " ")) return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{stdout_fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            ssize_t n = ::read(stdout_fd_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, std::size_t(n));
        }
    }

    // Ends the whole group and waits until none of its processes is left.
    void end() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        auto deadline = Clock::now() + 10s;
        while (!group_gone()) {
            ::waitpid(pid_, nullptr, WNOHANG);
            if (Clock::now() > deadline) ::kill(-pid_, SIGKILL);
            std::this_thread::sleep_for(10ms);
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    bool group_gone() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            int parent = 0, group = 0;
            rest >> state >> parent >> group;
            // A zombie leader (not yet waited for) counts as gone.
            if (group == pid_ && state != "Z") return false;
        }
        return true;
    }

    pid_t pid_ = -1;
    UniqueFd stdout_fd_;
};

// Memory of a process (KiB). PSS shares each page among all processes that map it, on the
// whole machine: a library page counts less while other WebKit programs run beside the
// benchmark, so PSS moves with the machine's other work. The private dirty pages (heaps,
// stacks, relocated library data) are the process's own whatever else runs.
struct Kib {
    long pss = 0;
    long dirty = 0;
};
using Memory = std::map<std::string, Kib>; // by process name, the program's own as "main"

// The memory of each process of the tree under root.
Memory memory_by_name(pid_t root) {
    std::map<int, int> parents;
    std::map<int, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string id = entry.path().filename();
        if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        int pid = std::stoi(id);
        parents[pid] = parent;
        names[pid] = line.substr(open + 1, close - open - 1);
    }
    Memory out;
    for (const auto& [pid, name] : names) {
        int p = pid;
        while (p > 1 && p != root)
            p = parents.contains(p) ? parents[p] : 0;
        if (p != root) continue;
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        Kib& sum = out[pid == root ? std::string("main") : name];
        std::string key;
        long value = 0;
        while (rollup >> key) {
            if (key == "Pss:" && rollup >> value) sum.pss += value;
            if (key == "Private_Dirty:" && rollup >> value) sum.dirty += value;
            rollup.ignore(1 << 20, '\n');
        }
    }
    return out;
}

// ---- the screen

// The toolbar panel's start frame in root coordinates (280 points from the left, its top 860
// points above the bottom of the screen), a little taller than the page's default height.
class Screen {
public:
    Screen() : display_(XOpenDisplay(nullptr)) {}
    ~Screen() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // Pixels of the toolbar page's accent button (the gradient from #6366f1 to #8b5cf6) inside
    // the toolbar's frame.
    int accent_pixels() {
        int height = DisplayHeight(display_, DefaultScreen(display_));
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 280, height - 860, 860, 62,
                                  AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        int count = 0;
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                int r = int((p >> 16) & 0xff), g = int((p >> 8) & 0xff), b = int(p & 0xff);
                if (r >= 85 && r <= 155 && g >= 80 && g <= 115 && b >= 225) ++count;
            }
        XDestroyImage(image);
        return count;
    }

    // Waits until the page's button shows; false when the run ends or the deadline passes.
    bool wait_shown(Run& run, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            if (accent_pixels() >= 300) return true;
            if (!run.running()) return false;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Before a run: nothing of an earlier one left on screen.
    void wait_clear() {
        auto deadline = Clock::now() + 5s;
        while (accent_pixels() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }

private:
    Display* display_;
};

Screen& screen() {
    static Screen s;
    return s;
}

// ---- one run of each measurement

std::optional<double> start_ms(const Subject& subject, const std::string& working_folder) {
    screen().wait_clear();
    auto start = Clock::now();
    Run run(subject.show, false, working_folder);
    if (!run.started() || !screen().wait_shown(run, start + RUN_DEADLINE)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<Memory> memory_kib(const Subject& subject) {
    screen().wait_clear();
    Run run(subject.show);
    if (!run.started() || !screen().wait_shown(run, Clock::now() + RUN_DEADLINE))
        return std::nullopt;
    std::this_thread::sleep_for(SETTLE);
    if (!run.running()) return std::nullopt;
    return memory_by_name(run.pid());
}

std::optional<std::pair<double, double>> round_trip_us(const Subject& subject) {
    Run run(subject.roundtrip, true);
    if (!run.started()) return std::nullopt;
    auto line = run.line_tagged("roundtrip", Clock::now() + RUN_DEADLINE);
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string tag;
    double median = 0, p99 = 0;
    if (!(in >> tag >> median >> p99)) return std::nullopt;
    return std::pair{median, p99};
}

// Runs the program and the anchor turn about (each pair in the other order than the last), and
// keeps what each run gave.
template <class T, class Measure>
std::pair<std::vector<T>, std::vector<T>>
interleaved(int runs, Measure measure, benchmark::State& state, const Subject& against = ANCHOR) {
    std::vector<T> program, anchor;
    int program_failed = 0, anchor_failed = 0;
    for (int i = 0; i < runs; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            bool program_turn = (turn == 0) == (i % 2 == 0);
            auto value = measure(program_turn ? PROGRAM : against);
            if (value)
                (program_turn ? program : anchor).push_back(*value);
            else
                ++(program_turn ? program_failed : anchor_failed);
        }
    }
    state.counters["program_failed_runs"] = program_failed;
    state.counters["anchor_failed_runs"] = anchor_failed;
    return {program, anchor};
}

bool need_screen(benchmark::State& state) {
    if (screen().ok()) return true;
    state.SkipWithError("no X display: run through tests/gui/run-under-x");
    return false;
}

void StartToToolbarShown(benchmark::State& state, const std::string& working_folder) {
    if (!need_screen(state)) return;
    state.SetLabel(working_folder);
    for (auto _ : state) {
        auto [program, anchor] = interleaved<double>(
            START_RUNS, [&](const Subject& s) { return start_ms(s, working_folder); }, state);
        if (program.empty() || anchor.empty()) {
            state.SkipWithError("no run of the program or of the anchor showed its page");
            return;
        }
        state.counters["program_ms"] = median(program);
        state.counters["anchor_ms"] = median(anchor);
        state.counters["ratio"] = median(program) / median(anchor);
    }
}

void register_start(const std::string& name, const std::string& working_folder) {
    benchmark::RegisterBenchmark(("StartToToolbarShown/" + name).c_str(), StartToToolbarShown,
                                 working_folder)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

double median_mib(const std::vector<Memory>& runs, const std::string& name,
                  long Kib::*measure = &Kib::pss) {
    std::vector<double> values;
    for (const auto& run : runs) {
        long sum = 0;
        for (const auto& [process, kib] : run)
            if (name.empty() || process.starts_with(name)) sum += kib.*measure;
        values.push_back(double(sum) / 1024);
    }
    return median(values);
}

void memory_against(benchmark::State& state, const Subject& against) {
    if (!need_screen(state)) return;
    for (auto _ : state) {
        auto [program, anchor] = interleaved<Memory>(MEMORY_RUNS, memory_kib, state, against);
        if (program.empty() || anchor.empty()) {
            state.SkipWithError("no memory figures from the program or the anchor");
            return;
        }
        state.counters["program_pss_MiB"] = median_mib(program, "");
        state.counters["program_main_MiB"] = median_mib(program, "main");
        state.counters["program_web_MiB"] = median_mib(program, "WebKitWebProces");
        state.counters["program_network_MiB"] = median_mib(program, "WebKitNetworkPr");
        state.counters["anchor_pss_MiB"] = median_mib(anchor, "");
        state.counters["anchor_web_MiB"] = median_mib(anchor, "WebKitWebProces");
        state.counters["ratio"] = median_mib(program, "") / median_mib(anchor, "");
        const double program_dirty = median_mib(program, "", &Kib::dirty);
        const double anchor_dirty = median_mib(anchor, "", &Kib::dirty);
        state.counters["program_dirty_MiB"] = program_dirty;
        state.counters["anchor_dirty_MiB"] = anchor_dirty;
        state.counters["dirty_ratio"] = program_dirty / anchor_dirty;
    }
}

void MemoryWithToolbarOnly(benchmark::State& state) {
    memory_against(state, ANCHOR);
}
BENCHMARK(MemoryWithToolbarOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

void MemoryWithToolbarOnlyAgainstAnchorWithoutGL(benchmark::State& state) {
    memory_against(state, ANCHOR_GL_OFF);
}
BENCHMARK(MemoryWithToolbarOnlyAgainstAnchorWithoutGL)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BridgeRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        auto [program, anchor] =
            interleaved<std::pair<double, double>>(ROUND_TRIP_RUNS, round_trip_us, state);
        if (program.empty() || anchor.empty()) {
            state.SkipWithError("no round-trip figures from the program or the anchor");
            return;
        }
        auto pick = [](const auto& runs, bool p99) {
            std::vector<double> values;
            for (const auto& [m, p] : runs)
                values.push_back(p99 ? p : m);
            return median(values);
        };
        state.counters["program_median_us"] = pick(program, false);
        state.counters["program_p99_us"] = pick(program, true);
        state.counters["anchor_median_us"] = pick(anchor, false);
        state.counters["anchor_p99_us"] = pick(anchor, true);
        state.counters["ratio"] = pick(program, false) / pick(anchor, false);
    }
}
BENCHMARK(BridgeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Where the program is started from should not matter: it finds what it needs beside its
    // own executable.
    register_start("from_source_folder", MAVU_SOURCE_FOLDER);
    const char* home = std::getenv("HOME");
    register_start("from_home", home && *home ? home : "/");
    std::vector<char*> args;
    const std::string folder_flag = "--working_folder=", program_flag = "--program=";
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with(folder_flag))
            register_start("from:" + arg.substr(folder_flag.size()),
                           arg.substr(folder_flag.size()));
        else if (arg.starts_with(program_flag))
            // Absolute: the runs start in other working folders.
            PROGRAM.show = {std::filesystem::absolute(arg.substr(program_flag.size())).string()};
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
