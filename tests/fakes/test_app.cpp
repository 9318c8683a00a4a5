/*
 * Gives each test its own temporary folder and an app pointed at it, and runs commands
 * synchronously by waiting for their callback.
 */
#include "test_app.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
    const char* base = std::getenv("MAVU_TEST_TMP");
    // MAVU_TEST_TMP picks the parent folder, and mkdtemp fills in the XXXXXX in place.
    std::string templ = (fs::path(base ? base : "/tmp") / "mavu-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    fs::remove_all(path_, ec);
}

TestApp::TestApp() {
    data_home = dir.path() / "data";
    tmp = dir.path() / "tmp";
    fs::create_directories(data_home);
    fs::create_directories(tmp);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The .invalid host names never resolve, and the helper path lies in a folder this constructor
    // doesn't create.
    config = default_config();
    config.api_base_url = "https://api.test.invalid";
    config.web_base_url = "https://web.test.invalid";
    config.capture_helper_path = dir.path() / "no-helper" / "mavu-capture";
}

std::optional<CommandResult> TestApp::call(const std::string& command, nlohmann::json args,
                                           const std::string& window) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandResult> answer;
    Invocation inv{command, std::move(args), window, [&](CommandResult r) {
                       std::lock_guard g(m);
                       answer = std::move(r);
                       cv.notify_all();
                   }};
    // Returns nullopt when invoke_handler refuses. Otherwise this blocks until the callback runs,
    // possibly on another thread. It must not return sooner, because the callback captures these
    // locals by reference.
    if (!invoke_handler(app, std::move(inv))) return std::nullopt;
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return answer.has_value(); });
    return answer;
}
