// Everything a core test needs: fakes of the shell, the desktop and the runtime, a private
// data and temp folder, and a way to call page commands and wait for their answers.
#pragma once

#include "app.h"
#include "page_bridge/dispatcher.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "test_runtime.h"

#include <filesystem>
#include <optional>
#include <string>

// A fresh folder under the system temp folder, removed at the end of the test.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct TestApp {
    TestApp();

    // Calls a page command and waits for its answer; nothing when the name is not handled.
    std::optional<CommandResult> call(const std::string& command,
                                      nlohmann::json args = nlohmann::json::object(),
                                      const std::string& window = "toolbar");

    ScopedTempDir dir; // XDG_DATA_HOME and TMPDIR live below it
    std::filesystem::path data_home;
    std::filesystem::path tmp;
    Config config;
    state::AppState state;
    FakeShell shell;
    FakePlatform platform;
    TestRuntime runtime;
    App app{state, shell, platform, runtime, config};
};
