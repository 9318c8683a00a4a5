/*
 * Tests the app's startup against TestApp's shell, platform and runtime: setup_app's calls in
 * order, its tray menu and menu handler, the file server port it records, and setup_tray's search
 * for an icon. Setup starts background work. quiet_background points that work at port 0 and a
 * loopback update address with no delay. setup_and_wait holds the test until the sign-in callback
 * server has logged a result, since that server's thread reads the app. Tests that search the
 * working folder chdir into it and back to the root before asserting.
 */
#include "loopback_client.h"
#include "startup/setup.h"
#include "test_app.h"
#include "util/net.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A PNG of the given width, so a test can tell the candidates apart.
std::string png_of_width(std::uint32_t width) {
    // Uses libpng's simplified API. The first write, with a null buffer, only reports the size
    // needed. The second writes into a buffer of that size, and the resize keeps just the bytes it
    // reports written.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = 1;
    image.format = PNG_FORMAT_RGBA;
    // Four bytes per RGBA pixel for the single row.
    std::vector<std::uint8_t> pixels(width * 4, 0x80);
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    // Creates missing parent folders, so an icon can sit under icons/ in a fresh folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps the background work of a real setup quick and off fixed ports.
void quiet_background(TestApp& t) {
    // Port 0 lets the system pick a free port.
    t.config.auth_callback_port = 0;
    t.config.update_endpoint = "http://127.0.0.1:9/update";
    t.config.timings.update_check_delay = std::chrono::milliseconds(0);
}

std::size_t auth_server_lines() {
    auto logs = get_logs();
    // Counts both the success and the failure line, so setup_and_wait stops waiting either way.
    return std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
        return line.starts_with("[Mavu] Auth callback listening") ||
               line.starts_with("[Mavu] Auth callback server failed");
    });
}

// A setup whose sign-in callback server has started: the server's thread reads the app, which
// must outlive that read.
std::expected<void, std::string> setup_and_wait(TestApp& t) {
    std::size_t before = auth_server_lines();
    auto r = setup_app(t.app);
    // A failed setup is returned at once, with no server to wait for.
    if (!r) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms for a new line, for at most 10 s. A timeout still returns setup's result.
    while (auth_server_lines() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return r;
}

} // namespace

TEST(Setup, RunsItsStepsInOrder) {
    TestApp t;
    quiet_background(t);
    t.shell.add_window("toolbar");
    t.shell.default_icon_ = Image{1, 1, {0, 0, 0, 255}};
    ASSERT_TRUE(setup_and_wait(t).has_value());

    // The shell sees the tray, then the two listeners, and nothing else.
    EXPECT_EQ(t.shell.calls(), (std::vector<std::string>{"tray", "listen:update-ready",
                                                         "listen:deep-link://new-url"}));
    // The accessory activation policy is the platform's first call.
    EXPECT_EQ(t.platform.calls().front(), "activation_policy:accessory");
    EXPECT_EQ(t.runtime.spawned(), 1);

    auto tray = t.shell.tray();
    ASSERT_TRUE(tray.has_value());
    std::vector<std::tuple<std::string, std::string, bool>> menu;
    for (const auto& item : tray->menu)
        menu.emplace_back(item.id, item.title, item.enabled);
    // Separators have an empty id and title, and the restart item starts disabled.
    EXPECT_EQ(menu, (std::vector<std::tuple<std::string, std::string, bool>>{
                        {"restart_to_update", "Restart to Update", false},
                        {"", "", true},
                        {"open_toolbar", "Show Recorder", true},
                        {"open_dashboard", "Open Dashboard", true},
                        {"show_logs", "Show Logs", true},
                        {"", "", true},
                        {"quit", "Quit Mavu", true},
                    }));
    EXPECT_TRUE(tray->icon_is_template);
    EXPECT_TRUE(tray->menu_on_left_click);
    EXPECT_EQ(tray->tooltip, "Mavu Recorder");

    // Menu events reach the tray's handler.
    tray->on_menu_event("open_toolbar");
    auto calls = t.shell.calls();
    // The handler shows and focuses the toolbar, which are the last two shell calls.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"show:toolbar", "focus:toolbar"}));
}

TEST(Setup, LogsTheFileServerPortItRecorded) {
    TestApp t;
    quiet_background(t);
    t.shell.default_icon_ = Image{1, 1, {0, 0, 0, 255}};
    ASSERT_TRUE(setup_and_wait(t).has_value());

    auto port = state::FILE_SERVER_PORT.get();
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, 0);
    auto logs = get_logs();
    EXPECT_NE(
        std::find(logs.begin(), logs.end(),
                  "[Mavu] File server listening on http://127.0.0.1:" + std::to_string(*port)),
        logs.end());

    // The recorded port is the one the file server answers on.
    UniqueFd client = connect_to(*port);
    // Any HTTP/1.1 status will do; the request only shows that the recorded port answers.
    ASSERT_TRUE(send_all(client.get(), "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(read_to_end(client.get()).starts_with("HTTP/1.1 "));
}

TEST(Setup, TrayIconFallbackOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> in_resources; // file contents, or no file
        std::optional<std::string> in_working_dir;
        bool default_icon;
        std::optional<std::uint32_t> chosen_width; // none: setup fails
    };
    const std::string not_png = "GIF89a not a png";
    // Widths 3 (resources), 5 (working folder) and 7 (application icon) show which source won. A
    // file that is not a PNG is passed over for the next source.
    const std::vector<Case> cases = {
        {"resource folder first", png_of_width(3), png_of_width(5), true, 3},
        {"broken resource, working dir", not_png, png_of_width(5), true, 5},
        {"working dir only", std::nullopt, png_of_width(5), true, 5},
        {"no files: application icon", std::nullopt, std::nullopt, true, 7},
        {"broken files: application icon", not_png, not_png, true, 7},
        {"nothing at all", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        quiet_background(t);
        fs::path resources = t.dir.path() / "resources";
        fs::path work = t.dir.path() / "work";
        fs::create_directories(work);
        t.shell.resource_dir_ = resources;
        if (c.in_resources) write_file(resources / "icons/tray-icon.png", *c.in_resources);
        if (c.in_working_dir) write_file(work / "icons/tray-icon.png", *c.in_working_dir);
        // 7 by 1 with 28 bytes, four per pixel.
        if (c.default_icon) t.shell.default_icon_ = Image{7, 1, std::vector<std::uint8_t>(28)};
        // The working-folder candidate is looked up relative to the current folder.
        ASSERT_EQ(::chdir(work.c_str()), 0);

        auto logged_before = get_logs();
        auto r = setup_tray(t.app);
        // Back to the root before any ASSERT can return, so a failing case does not leave the
        // process inside this case's folder.
        ASSERT_EQ(::chdir("/"), 0);
        EXPECT_EQ(get_logs(), logged_before) << "the icon search logs nothing";
        if (!c.chosen_width) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "no tray icon available");
            // Without an icon, no tray is made.
            EXPECT_FALSE(t.shell.tray().has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(t.shell.tray()->icon.width, *c.chosen_width);
    }
}

TEST(Setup, StopsAtTheTrayWhenThereIsNoIcon) {
    TestApp t;
    quiet_background(t);
    // A resource folder that does not exist, and no application icon is set.
    t.shell.resource_dir_ = t.dir.path() / "no-resources";
    ASSERT_EQ(::chdir(t.dir.path().c_str()), 0);
    auto r = setup_app(t.app);
    ASSERT_EQ(::chdir("/"), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no tray icon available");
    // The tray step fails before any later step: no shell calls, no spawned task and no file
    // server port recorded.
    EXPECT_EQ(t.shell.calls(), std::vector<std::string>{});
    EXPECT_EQ(t.runtime.spawned(), 0);
    EXPECT_EQ(state::FILE_SERVER_PORT.get(), std::nullopt);
}
