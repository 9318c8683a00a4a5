// Uploads files of several sizes to the fake storage on loopback with the program's HTTP client
// and with `curl -T`, both the same way: each upload is a process of its own (mavu_bench_put for
// the client), timed from its start to its exit, with its peak memory and CPU from the kernel.
// The two run turn about (A B B A ...), so a change in the machine's load falls on both.
//
//   mavu_bench_upload [--sizes-mib 1,64,1024] [--runs R] [--storage PATH] [--put PATH]
#include "util/paths.h"
#include "util/process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes `size` bytes in 256 KiB blocks of a repeating byte pattern, cutting the last block short
// when `size` is not a multiple of 256 KiB.
void write_test_file(const fs::path& path, std::uint64_t size) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot create the test file");
    std::string block(256 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        // A short write fails the run instead of being retried.
        if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write the test file");
        // Flipping one byte after each write keeps consecutive blocks from being byte-for-byte
        // equal.
        block[done % 97] ^= 0x5A; // blocks differ
        done += n;
    }
}

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;
    long max_rss_kib = 0;
};

// Starts the uploader, reads its answer, reaps it: all of it inside the timed span.
Run upload(const std::vector<std::string>& argv, std::uint64_t size) {
    // The clock starts before the spawn, so process start-up counts toward the upload's time.
    auto start = Clock::now();
    auto child = spawn_process(argv, {.stdin_mode = Stdin::Null, .pipe_stdout = true});
    if (!child) throw std::runtime_error(argv[0] + ": " + child.error());
    std::string out;
    char buf[4096];
    // Stdout is drained to EOF before the child is reaped, so the child never stalls on a full
    // pipe while the parent waits.
    for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    rusage usage{};
    ::wait4(child->pid, &status, 0, &usage);
    Run run;
    // The span ends after reaping, so process exit is included. A failed run still throws below,
    // after the time is taken.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    // The fake storage answers with JSON whose "received" field must equal the file size; anything
    // less counts as a failed upload, not a fast one.
    if (nlohmann::json::parse(out)["received"].get<std::uint64_t>() != size)
        throw std::runtime_error("storage got a short upload from " + argv[0]);
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.max_rss_kib = usage.ru_maxrss;
    return run;
}

// Sorts a copy. An odd count gives the middle element; an even count gives the mean of the two
// middle ones, e.g. {3, 1, 4, 2} gives 2.5. It needs at least one value, which `runs` ≥ 2 ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Collects one uploader's results across runs, with RSS converted from KiB to MiB.
struct Side {
    std::vector<double> seconds, cpu, rss_mib;
    void add(const Run& r) {
        seconds.push_back(r.seconds);
        cpu.push_back(r.cpu_seconds);
        rss_mib.push_back(static_cast<double>(r.max_rss_kib) / 1024.0);
    }
    // Prints the median with the min–max range in parentheses.
    std::string time_text() const {
        return fmt::format("{:.3f} s ({:.3f}–{:.3f})", median(seconds),
                           *std::min_element(seconds.begin(), seconds.end()),
                           *std::max_element(seconds.begin(), seconds.end()));
    }
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> sizes_mib{1, 64, 1024};
    int runs = 5;
    const fs::path here = fs::path(argv[0]).parent_path();
    fs::path storage = here / "mavu_bench_fake_storage";
    fs::path put = here / "mavu_bench_put";
    // Options are read as flag–value pairs. An unknown flag skips its value, and a flag left
    // without a value at the end is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--sizes-mib") {
            sizes_mib.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');)
                sizes_mib.push_back(std::strtoull(item.c_str(), nullptr, 10));
        } else if (arg == "--runs") {
            // At least two runs, so both orders of the turn-about occur. A non-numeric value gives
            // atoi 0, which becomes 2.
            runs = std::max(2, std::atoi(argv[i + 1]));
        } else if (arg == "--storage") {
            storage = argv[i + 1];
        } else if (arg == "--put") {
            put = argv[i + 1];
        }
    }

    std::string dir_template = (temp_dir() / "mavu-bench-upload-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the template is a mutable string.
    if (::mkdtemp(dir_template.data()) == nullptr) return 1;
    const fs::path dir = dir_template;
    const fs::path file = dir / "recording.mp4";
    int exit_code = 0;
    pid_t storage_pid = -1;
    try {
        auto server =
            spawn_process({storage.string()}, {.stdin_mode = Stdin::Null, .pipe_stdout = true});
        if (!server) throw std::runtime_error("fake storage: " + server.error());
        storage_pid = server->pid;
        LineReader lines(server->stdout_fd.get());
        // The fake storage's first stdout line is its base URL; no line means it exited before
        // serving.
        auto base = lines.next();
        if (!base) throw std::runtime_error("fake storage did not start");
        const std::string url = *base + "/storage/bench/recording.mp4?X-Signature=bench";
        const std::vector<std::string> client{put.string(), file.string(), url};
        const std::vector<std::string> curl{
            "curl", "-sS",     "-o", "-",           "-H", "Content-Type: video/mp4",
            "-H",   "Expect:", "-T", file.string(), url};

        fmt::print("Uploads to the fake storage on loopback, {} runs each side, turn about; each "
                   "upload a process of its own, timed from start to exit (median, min–max).\n\n",
                   runs);
        fmt::print("| size | curl -T | program's client | time ratio | peak RSS curl / client "
                   "| CPU curl / client |\n");
        fmt::print("|---|---|---|---|---|---|\n");
        for (std::uint64_t size_mib : sizes_mib) {
            // MiB to bytes: 64 << 20 = 67,108,864.
            const std::uint64_t size = size_mib << 20;
            write_test_file(file, size);
            Side anchor, ours;
            for (int i = 0; i < runs; ++i) {
                // Even runs put curl first and odd runs put the client first, giving A B B A A B
                // …, so a drift in machine load falls on both sides alike.
                if (i % 2 == 0) {
                    anchor.add(upload(curl, size));
                    ours.add(upload(client, size));
                } else {
                    ours.add(upload(client, size));
                    anchor.add(upload(curl, size));
                }
            }
            // The ratio is client over curl, so a value above 1.00 means the client was slower.
            fmt::print("| {} MiB | {} | {} | {:.2f}× | {:.1f} / {:.1f} MiB | {:.3f} / {:.3f} s |\n",
                       size_mib, anchor.time_text(), ours.time_text(),
                       median(ours.seconds) / median(anchor.seconds), median(anchor.rss_mib),
                       median(ours.rss_mib), median(anchor.cpu), median(ours.cpu));
            // Flushed per row, so each size shows as soon as it is done, even when stdout is a
            // pipe.
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "benchmark failed: {}\n", e.what());
        exit_code = 1;
    }
    // Runs whether or not the loop threw. SIGTERM is one of the signals the fake storage waits on,
    // and waitpid reaps it so no zombie is left.
    if (storage_pid > 0) {
        ::kill(storage_pid, SIGTERM);
        ::waitpid(storage_pid, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing past the exit code.
    fs::remove_all(dir, ec);
    return exit_code;
}
