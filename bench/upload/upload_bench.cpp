// Uploads one large file to the fake storage on loopback with the program's HTTP client, then
// with `curl -T`, and reports throughput and peak memory of each.
//
//   mavu_bench_upload [--size-mib N] [--runs R] [--storage PATH]
#include "uploader/http.h"
#include "util/paths.h"
#include "util/process.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace http = uploader::http;
using Clock = std::chrono::steady_clock;

namespace {

long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

void write_test_file(const fs::path& path, std::uint64_t size) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot create the test file");
    std::string block(256 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write the test file");
        block[done % 97] ^= 0x5A; // blocks differ
        done += n;
    }
}

struct Run {
    double seconds = 0;
    std::uint64_t received = 0;
};

Run upload_with_client(const std::string& url, const fs::path& file) {
    http::Client client;
    http::Request put;
    put.method = "PUT";
    put.url = url;
    put.headers.emplace_back("Content-Type", "video/mp4");
    auto body = http::open_file_body(file);
    if (!body) throw std::runtime_error(body.error());
    put.body = std::move(*body);
    auto start = Clock::now();
    auto response = client.send(put);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!response || !response->is_success())
        throw std::runtime_error(response ? http::status_error(response->status)
                                          : response.error());
    return {seconds, nlohmann::json::parse(response->body)["received"].get<std::uint64_t>()};
}

struct CurlRun : Run {
    long max_rss_kib = 0;
};

CurlRun upload_with_curl(const std::string& url, const fs::path& file) {
    auto start = Clock::now();
    auto child = spawn_process({"curl", "-sS", "-o", "-", "-H", "Content-Type: video/mp4", "-H",
                                "Expect:", "-T", file.string(), url},
                               {.stdin_mode = Stdin::Null, .pipe_stdout = true});
    if (!child) throw std::runtime_error("curl: " + child.error());
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    rusage usage{};
    ::wait4(child->pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    CurlRun run;
    run.seconds = seconds;
    run.received = nlohmann::json::parse(out)["received"].get<std::uint64_t>();
    run.max_rss_kib = usage.ru_maxrss;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    int runs = 3;
    fs::path storage = fs::path(argv[0]).parent_path() / "mavu_bench_fake_storage";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--size-mib")
            size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (arg == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (arg == "--storage")
            storage = argv[i + 1];
    }
    const std::uint64_t size = size_mib << 20;

    std::string dir_template = (temp_dir() / "mavu-bench-upload-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) return 1;
    const fs::path dir = dir_template;
    const fs::path file = dir / "recording.mp4";
    int exit_code = 0;
    pid_t storage_pid = -1;
    try {
        write_test_file(file, size);
        auto server =
            spawn_process({storage.string()}, {.stdin_mode = Stdin::Null, .pipe_stdout = true});
        if (!server) throw std::runtime_error("fake storage: " + server.error());
        storage_pid = server->pid;
        LineReader lines(server->stdout_fd.get());
        auto base = lines.next();
        if (!base) throw std::runtime_error("fake storage did not start");
        const std::string url = *base + "/storage/bench/recording.mp4?X-Signature=bench";

        fmt::print("upload of {} MiB to the fake storage on loopback, {} runs each\n", size_mib,
                   runs);
        long baseline = vm_hwm_kib();
        for (int i = 0; i < runs; ++i) {
            Run r = upload_with_client(url, file);
            if (r.received != size) throw std::runtime_error("storage got a short upload");
            fmt::print("  mavu client  run {}: {:7.3f} s  {:8.1f} MiB/s\n", i + 1, r.seconds,
                       static_cast<double>(size_mib) / r.seconds);
        }
        fmt::print("  mavu client  peak memory (VmHWM): {} KiB (before the uploads: {} KiB)\n",
                   vm_hwm_kib(), baseline);
        long curl_peak = 0;
        for (int i = 0; i < runs; ++i) {
            CurlRun r = upload_with_curl(url, file);
            if (r.received != size) throw std::runtime_error("storage got a short upload");
            curl_peak = std::max(curl_peak, r.max_rss_kib);
            fmt::print("  curl -T      run {}: {:7.3f} s  {:8.1f} MiB/s\n", i + 1, r.seconds,
                       static_cast<double>(size_mib) / r.seconds);
        }
        fmt::print("  curl -T      peak memory (max RSS): {} KiB\n", curl_peak);
    } catch (const std::exception& e) {
        fmt::print(stderr, "benchmark failed: {}\n", e.what());
        exit_code = 1;
    }
    if (storage_pid > 0) {
        ::kill(storage_pid, SIGTERM);
        ::waitpid(storage_pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return exit_code;
}
