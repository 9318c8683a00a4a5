// The real GTK/WebKit shell on a private X desktop.
#include "image.h"
#include "log.h"
#include "shell/main_loop.h"
#include "shell_harness.h"
#include "util/process.h"
#include "util/text.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sstream>
#include <webkit2/webkit2.h>

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Native listener that keeps every payload it gets.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::function<void(const std::string&)> handler() {
        return [this](const std::string& p) {
            std::lock_guard g(mutex);
            payloads.push_back(p);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard g(mutex);
        return payloads;
    }
};

std::string view_uri(Harness& h, const std::string& label) {
    std::string uri;
    h.shell.run_on_main_sync([&] {
        if (auto window = h.shell.native_window(label)) {
            const char* u =
                webkit_web_view_get_uri(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*window))));
            uri = u ? u : "";
        }
    });
    return uri;
}

WindowGeometry placed(Harness& h, const std::string& label, int x, int y) {
    WindowGeometry g;
    try {
        Harness::wait_until([&] { return (g = h.geometry(label)).mapped && g.x == x && g.y == y; },
                            "window " + label + " placed", 10s);
    } catch (const WaitTimeout&) {
    }
    return g;
}

WindowSpec centered_remote_window(const std::string& label, const std::string& url) {
    WindowSpec spec = remote_window(label, url);
    spec.center = true;
    return spec;
}

WindowSpec page_window(const std::string& label, const std::string& page) {
    WindowSpec spec;
    spec.label = label;
    spec.url = page;
    spec.title = label;
    spec.inner_size = std::pair{400.0, 300.0};
    return spec;
}

} // namespace

TEST(ShellGui, ConfiguredToolbarWindowShowsItsPageFromTheAssets) {
    Harness h;
    int code = h.run([](Harness& h) {
        EXPECT_TRUE(h.setup_ran);
        json loaded = h.reports.wait_for("loaded:/index.html");
        EXPECT_EQ(loaded["query"], "");
        EXPECT_EQ(view_uri(h, "toolbar"), "mavu-app://localhost/index.html");

        // The configured place (global coordinates of the main display) and inner size.
        WindowGeometry g = placed(h, "toolbar", 400, 820);
        EXPECT_TRUE(g.mapped);
        EXPECT_EQ(std::pair(g.x, g.y), std::pair(400, 820));
        EXPECT_EQ(std::pair(g.width, g.height), std::pair(580, 62));

        // An embedded page with a query: the page is found without it and sees it.
        WindowSpec overlay = page_window("overlay", "overlay.html?mode=display&label=Display%201");
        overlay.position = std::pair{0.0, 0.0};
        overlay.decorations = false;
        ASSERT_TRUE(h.shell.build_window(overlay).has_value());
        json shown = h.reports.wait_for("loaded:/overlay.html");
        EXPECT_EQ(shown["query"], "?mode=display&label=Display%201");

        // The program's windows carry its WM_CLASS.
        h.shell.run_on_main_sync([&] {
            EXPECT_STREQ(g_get_prgname(), "mavu-recorder");
            EXPECT_STREQ(gdk_get_program_class(), "mavu-recorder");
        });
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, TheProgramsPagesAreServedFromTheAssetMap) {
    Harness h;
    h.real_assets = true;
    int code = h.run([](Harness& h) {
        h.wait_loaded("toolbar", "mavu-app://localhost/index.html");
        struct Case {
            std::string request; // from the toolbar page
            std::string asset;   // what the asset map serves for it
        };
        for (const Case& c :
             {Case{"location.href", "/index.html"}, Case{"'styles.css'", "/styles.css"},
              Case{"'logs'", "/logs.html"}, Case{"'overlay.html?mode=area'", "/overlay.html"},
              Case{"'no-such.js'", "/index.html"}}) {
            auto expected = resolve_asset(c.asset);
            ASSERT_TRUE(expected.has_value()) << c.asset;
            json r = h.page_result("toolbar",
                                   "fetch(" + c.request +
                                       ").then((r) => r.text()"
                                       ".then((text) => [r.headers.get('content-type'), text]))");
            EXPECT_EQ(r["value"], json::array({expected->content_type, expected->bytes}))
                << c.request;
        }
        EXPECT_EQ(h.page_result("toolbar", "typeof window.mavuShell.listen")["value"], "function");
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, BridgeAnswersEveryCallOnce) {
    Harness h;
    int code = h.run([](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        json args = {{"text", "héllo ✓ 'q' \"dq\""},
                     {"n", 1.5},
                     {"list", {1, nullptr, true}},
                     {"nested", {{"a", {{"b", "c"}}}}}};
        json r = h.page_result("toolbar", "window.mavuShell.invoke('echo', " + args.dump() + ")");
        EXPECT_EQ(r["value"], args);

        // Answered from another thread.
        r = h.page_result("toolbar", "window.mavuShell.invoke('echo_async', { k: 'v' })");
        EXPECT_EQ(r["value"], json({{"k", "v"}}));

        // Without arguments the command gets an empty object.
        r = h.page_result("toolbar", "window.mavuShell.invoke('echo')");
        EXPECT_EQ(r["value"], json::object());

        // A failing command: the promise is rejected with its text, as a string.
        r = h.page_result("toolbar", "window.mavuShell.invoke('fail', {})");
        EXPECT_EQ(r["error"], "it failed: on purpose — \"quoted\"");
        EXPECT_EQ(r["type"], "string");

        // Unknown names, also those differing only in case or by a blank, are rejected by name.
        for (std::string name : {"no_such_command", "Echo", "echo "}) {
            r = h.page_result("toolbar", "window.mavuShell.invoke('" + name + "', {})");
            EXPECT_EQ(r["type"], "string") << name;
            EXPECT_THAT(r["error"].get<std::string>(), HasSubstr(name)) << name;
            EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("not found")) << name;
        }

        // Arguments travel as JSON: what JSON leaves out is left out, what it cannot encode
        // rejects the call instead of throwing or leaving it unanswered.
        r = h.page_result("toolbar",
                          "window.mavuShell.invoke('echo', { f: () => 1, u: undefined, k: 1 })");
        EXPECT_EQ(r["value"], json({{"k", 1}}));
        r = h.page_result("toolbar", "window.mavuShell.invoke('echo', { big: 1n })");
        EXPECT_EQ(r["type"], "string");
        EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("BigInt"));

        // Many calls at once, sync and async mixed: each gets its own answer.
        r = h.page_result("toolbar",
                          "Promise.all([...Array(60).keys()].map((i) => window.mavuShell.invoke("
                          "i % 2 ? 'echo' : 'echo_async', { i }))).then((a) => a.map((x) => x.i))");
        json expected = json::array();
        for (int i = 0; i < 60; ++i)
            expected.push_back(i);
        EXPECT_EQ(r["value"], expected);
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, BuiltInCommandsFollowTheAccessList) {
    Harness h;
    int code = h.run([](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        struct Case {
            std::string expression;
            json value;        // expected value, or
            std::string error; // a part of the expected error
        };
        const Case cases[] = {
            {"window.mavuShell.invoke('app:name')", "Mavu", ""},
            {"window.mavuShell.invoke('app:version')", "0.1.0", ""},
            {"window.mavuShell.invoke('app:identifier')", "app.mavu.recorder", ""},
            {"window.mavuShell.invoke('app:add_listener', { event: 'x' })", nullptr, ""},
            {"window.mavuShell.invoke('window:title')", nullptr, "window:title is not available"},
            {"window.mavuShell.invoke('event:listen', {})", nullptr, "event"},
        };
        for (const Case& c : cases) {
            json r = h.page_result("toolbar", c.expression);
            if (c.error.empty())
                EXPECT_EQ(r["value"], c.value) << c.expression << " " << r.dump();
            else
                EXPECT_THAT(r.value("error", ""), HasSubstr(c.error)) << c.expression;
        }

        // The log window's page may call the program's commands but no built-in one.
        ASSERT_TRUE(h.shell.build_window(page_window("logs", "logs.html")).has_value());
        h.reports.wait_for("loaded:/logs.html");
        json r = h.page_result("logs", "window.mavuShell.invoke('event:listen', { event: 'x' })");
        EXPECT_THAT(r.value("error", ""), HasSubstr("not allowed"));
        r = h.page_result("logs", "window.mavuShell.invoke('echo', { from: 'logs' })");
        EXPECT_EQ(r["value"], json({{"from", "logs"}}));
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, EventsReachListeningPagesAndNativeListeners) {
    Harness h;
    Heard heard;
    h.on_setup = [&](Harness& h) { h.shell.listen("page-said", heard.handler()); };
    int code = h.run([&](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        json r = h.page_result(
            "toolbar",
            "window.mavuShell.listen('upload-progress', (e) => window.mavuShell.invoke('report', "
            "{ name: 'event-' + e.payload.n, payload: e.payload }))"
            ".then((unlisten) => { window.unlistenProgress = unlisten; return 'listening'; })");
        ASSERT_EQ(r["value"], "listening");

        // From this worker thread, to every listening page.
        json payload = {{"n", 1}, {"stage", "Uploading video…"}, {"percent", 42.5}};
        ASSERT_TRUE(h.shell.emit("upload-progress", payload).has_value());
        EXPECT_EQ(h.reports.wait_for("event-1")["payload"], payload);

        // A page emits: native listeners get the payload as JSON text.
        h.page_result(
            "toolbar",
            "window.mavuShell.invoke('event:emit', { event: 'page-said', payload: { x: 'é' } })");
        EXPECT_EQ(heard.get(), std::vector<std::string>{R"({"x":"é"})"});

        // To one window.
        h.page_result("toolbar", "window.mavuShell.invoke('event:emit_to', { target: 'toolbar', "
                                 "event: 'upload-progress', payload: { n: 2 } })");
        h.reports.wait_for("event-2");

        // After unlisten nothing arrives; the round trip after the emit proves it was delivered
        // (or not) first, since scripts run in the order they were posted.
        EXPECT_EQ(h.page_result("toolbar", "window.unlistenProgress().then(() => 'off')")["value"],
                  "off");
        h.shell.emit("upload-progress", {{"n", 3}});
        h.page_result("toolbar", "'after'");
        for (const json& report : h.reports.all())
            EXPECT_NE(report.value("name", ""), "event-3");
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, WindowRequestsFromAWorkerThreadArePostedToTheMainLoop) {
    Harness h;
    Heard closed;
    int code = h.run([&](Harness& h) {
        h.reports.wait_for("loaded:/index.html");

        // Evaluation from this worker thread.
        h.shell.eval("toolbar", "window.mavuShell.invoke('report', { name: 'from-worker' })");
        h.reports.wait_for("from-worker");

        // A build from a worker waits for the main loop: the window exists when it returns.
        ASSERT_TRUE(h.shell.build_window(page_window("logs", "logs.html")).has_value());
        EXPECT_TRUE(h.shell.window_exists("logs"));
        EXPECT_THAT(h.shell.build_window(page_window("logs", "logs.html")).error(),
                    HasSubstr("already exists"));

        // Requests for a label that does not exist are skipped.
        for (auto request :
             {&Shell::show_window, &Shell::hide_window, &Shell::focus_window, &Shell::close_window})
            (h.shell.*request)("nothing-here");
        h.shell.eval("nothing-here", "1");

        // A request that throws is logged, and the main loop goes on with the next.
        shell::post_to_main([] { throw std::runtime_error("the request broke"); });
        h.shell.run_on_main_sync([] {});
        EXPECT_THAT(get_logs(),
                    testing::Contains("ERR: [Mavu] a callback failed: the request broke"));

        // The user closes a window: its handlers run on the main thread, the close goes ahead,
        // also past a handler that throws.
        h.shell.on_close_requested("logs", [&] {
            EXPECT_TRUE(g_main_context_is_owner(g_main_context_default()));
            closed.handler()("logs");
        });
        h.shell.on_close_requested("logs", [] { throw std::runtime_error("the handler broke"); });
        h.reports.wait_for("loaded:/logs.html");
        h.shell.run_on_main_sync(
            [&] { gtk_window_close(GTK_WINDOW(*h.shell.native_window("logs"))); });
        Harness::wait_until([&] { return !h.shell.window_exists("logs"); }, "logs closed");
        EXPECT_EQ(closed.get().size(), 1u);
        EXPECT_THAT(get_logs(),
                    testing::Contains("ERR: [Mavu] a callback failed: the handler broke"));

        // The program closes one: no close handler.
        ASSERT_TRUE(h.shell.build_window(page_window("auth", "logs.html")).has_value());
        h.shell.on_close_requested("auth", [&] { closed.handler()("auth"); });
        h.shell.close_window("auth");
        Harness::wait_until([&] { return !h.shell.window_exists("auth"); }, "auth closed");
        EXPECT_EQ(closed.get().size(), 1u);
        EXPECT_THAT(h.shell.window_labels(), testing::ElementsAre("toolbar"));
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, OnlyTopFramesOfTheProgramsAndTheWebBasesPagesMayCall) {
    Harness h;
    int code = h.run([](Harness& h) {
        h.reports.wait_for("loaded:/index.html");

        // The web base's page calls; a cross-origin frame inside it cannot.
        ASSERT_TRUE(h.shell.build_window(
            centered_remote_window("studio", h.web.base() + "/trusted.html")));
        h.reports.wait_for("loaded:trusted");
        json frame = h.reports.wait_for("frame")["results"];
        EXPECT_EQ(frame["hasShell"], "undefined");
        EXPECT_EQ(frame["hasChannel"], false); // the channel lives in the bridge's own world
        EXPECT_THAT(frame["parent"].get<std::string>(), StartsWith("blocked"));

        // A page of another origin gets the bridge's object but every call is rejected.
        ASSERT_TRUE(h.shell.build_window(
            centered_remote_window("auth", h.web.foreign() + "/foreign.html")));
        std::string title =
            h.wait_title("auth", [](const std::string& t) { return t != "started" && !t.empty(); });
        EXPECT_THAT(title, StartsWith("rejected: "));
        EXPECT_THAT(title, HasSubstr("may not call"));

        // The origin is the committed page's: the web base's window, moved to another origin.
        h.shell.eval("studio", "location.href = '" + h.web.foreign() + "/foreign.html'");
        title = h.wait_title("studio", [](const std::string& t) { return t.starts_with("re"); });
        EXPECT_THAT(title, StartsWith("rejected: "));

        for (const std::string& call : h.dispatched())
            EXPECT_THAT(call, testing::Not(StartsWith("echo")));
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, OwnPagesStayOnTheirSchemeAndDeepLinksAreNotLoaded) {
    Harness h;
    Heard links;
    h.on_setup = [&](Harness& h) { h.shell.listen("deep-link://new-url", links.handler()); };
    int code = h.run([&](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        // The page reports before its own load has finished; a load still under way would
        // look like the navigation below.
        h.wait_loaded("toolbar", "mavu-app://localhost/index.html");

        // The toolbar's page cannot take it to another address.
        h.shell.eval("toolbar", "location.href = '" + h.web.base() + "/trusted.html'");
        // The navigation's decision comes before the answer of a later call.
        EXPECT_EQ(h.page_result("toolbar", "location.href")["value"],
                  "mavu-app://localhost/index.html");
        bool loading = true;
        h.shell.run_on_main_sync([&] {
            loading = webkit_web_view_is_loading(
                WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*h.shell.native_window("toolbar")))));
        });
        EXPECT_FALSE(loading);
        EXPECT_EQ(view_uri(h, "toolbar"), "mavu-app://localhost/index.html");

        // A remote window may go anywhere, but a mavu: address becomes a deep link.
        ASSERT_TRUE(h.shell.build_window(
            centered_remote_window("studio", h.web.base() + "/trusted.html")));
        h.reports.wait_for("loaded:trusted");
        const std::string link = "mavu://auth?token=mv_t%201&workspaceId=w&name=J%C3%BCrgen";
        h.shell.eval("studio", "location.href = '" + link + "'");
        Harness::wait_until([&] { return !links.get().empty(); }, "deep link");
        EXPECT_EQ(links.get(), std::vector<std::string>{json::array({link}).dump()});
        EXPECT_EQ(view_uri(h, "studio"), h.web.base() + "/trusted.html");

        // Also when the server redirects there.
        h.shell.eval("studio", "location.href = '" + h.web.base() + "/to-app?token=mv_r'");
        Harness::wait_until([&] { return links.get().size() == 2; }, "deep link by redirect");
        EXPECT_EQ(links.get()[1], R"(["mavu://auth?token=mv_r"])");
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, ASecondInstanceHandsItsUrlToTheRunningOne) {
    Harness h;
    Heard links;
    h.on_setup = [&](Harness& h) { h.shell.listen("deep-link://new-url", links.handler()); };
    int code = h.run([&](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        const std::string link = "mavu://auth?token=mv_abc&workspaceId=w%2F1&name=Ann%20Lee";
        auto second = run_process({MAVU_SHELL_HARNESS, link});
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_TRUE(second->success()) << second->stderr_bytes;
        EXPECT_EQ(second->stdout_bytes, ""); // it never became the running instance
        Harness::wait_until([&] { return !links.get().empty(); },
                            "deep link from the second instance");
        EXPECT_EQ(links.get(), std::vector<std::string>{json::array({link}).dump()});
        EXPECT_THAT(h.shell.window_labels(), testing::ElementsAre("toolbar"));
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, AColdStartUrlWaitsForTheDeepLinkListener) {
    const std::string link = "mavu://auth?token=mv_cold&workspaceId=w&name=C";
    auto first = run_process({MAVU_SHELL_HARNESS, link});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->success()) << first->stderr_bytes;
    auto lines = split_lines(first->stdout_bytes);
    ASSERT_EQ(lines.size(), 2u) << first->stdout_bytes;
    EXPECT_THAT(lines[0], StartsWith("ready "));
    EXPECT_EQ(lines[1], "deep-link " + json::array({link}).dump());
}

TEST(ShellGui, RestartStartsTheProgramAnew) {
    ::setenv("MAVU_HARNESS_RESTARTS", "1", 1);
    auto run = run_process({MAVU_SHELL_HARNESS});
    ::unsetenv("MAVU_HARNESS_RESTARTS");
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->success()) << run->stderr_bytes;
    auto lines = split_lines(run->stdout_bytes);
    ASSERT_EQ(lines.size(), 3u) << run->stdout_bytes;
    std::string pid = lines[0].substr(6);
    EXPECT_EQ(lines[1], "restarting " + pid);
    // The new program became the running instance again (it loaded its page).
    EXPECT_EQ(lines[2], "ready " + pid);
}

TEST(ShellGui, ExitCodeAndTray) {
    Harness h;
    int code = h.run([](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        Image icon{2, 2, std::vector<std::uint8_t>(16, 200)};
        std::vector<std::string> chosen;
        TraySpec spec{icon,
                      true,
                      {{"open", "Show Recorder", true},
                       {"", "", true},
                       {"update", "Restart to Update", false}},
                      true,
                      "Mavu Recorder",
                      [&](const std::string& id) { chosen.push_back(id); }};
        ASSERT_TRUE(h.shell.create_tray(spec).has_value());
        using Items = std::vector<std::pair<std::string, std::pair<bool, std::string>>>;
        EXPECT_EQ(h.shell.menu_state(), (Items{{"open", {true, "Show Recorder"}},
                                               {"update", {false, "Restart to Update"}}}));
        ASSERT_TRUE(h.shell.set_menu_item("update", true, "Restart to Update (v2)").has_value());
        EXPECT_EQ(h.shell.menu_state()[1].second,
                  (std::pair<bool, std::string>{true, "Restart to Update (v2)"}));
        EXPECT_FALSE(h.shell.set_menu_item("missing", true, "x").has_value());
        ASSERT_TRUE(h.shell.set_tray_tooltip("Mavu Recorder — recording").has_value());
        EXPECT_EQ(h.shell.tray_tooltip(), "Mavu Recorder — recording");
        EXPECT_FALSE(h.shell.create_tray(spec).has_value());
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(g_get_user_cache_dir()) /
                                            "mavu-recorder/tray/mavu-recorder-tray.png"));
        h.exit_with = 7;
    });
    EXPECT_EQ(code, 7);
}

namespace {

// The whole screen as the X server shows it.
std::optional<Image> screenshot() {
    auto shot = run_process({"import", "-silent", "-window", "root", "png:-"});
    if (!shot || !shot->success()) return std::nullopt;
    return decode_png(shot->stdout_bytes);
}

std::array<int, 3> pixel(const Image& image, int x, int y) {
    const std::uint8_t* p = &image.rgba[(std::size_t(y) * image.width + x) * 4];
    return {p[0], p[1], p[2]};
}

bool near(std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 8) return false;
    return true;
}

} // namespace

// A compositor for the test's lifetime: with one, the transparent parts of a page show what
// lies below.
struct Compositor {
    Compositor() : process(spawn_process({"xcompmgr"})) {}
    ~Compositor() {
        if (!process) return;
        ::kill(process->pid, SIGTERM);
        reap(process->pid);
    }
    std::expected<ChildProcess, std::string> process;
};

// Keeps the screen in the build's test artifacts, to be looked at.
void keep_screenshot(const std::string& name) {
    std::filesystem::create_directories(MAVU_GUI_ARTIFACTS);
    auto png = run_process(
        {"import", "-silent", "-window", "root", std::string(MAVU_GUI_ARTIFACTS) + "/" + name});
    if (!png || !png->success()) ADD_FAILURE() << "could not keep the screenshot " << name;
}

TEST(ShellGui, ScreenshotShowsTheTransparentToolbarPage) {
    const std::array<int, 3> bar{0, 160, 96};
    Compositor compositor;
    ASSERT_TRUE(compositor.process.has_value()) << compositor.process.error();
    Harness h;
    int code = h.run([&](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        WindowGeometry g = placed(h, "toolbar", 400, 820);
        ASSERT_TRUE(g.mapped);
        std::optional<Image> shot;
        Harness::wait_until(
            [&] {
                shot = screenshot();
                return shot && near(pixel(*shot, g.x + g.width / 2, g.y + g.height / 2), bar);
            },
            "the toolbar page on screen");
        keep_screenshot("toolbar-test-page.png");
        // The bar is inset by 10 px: its edges, then the transparent margin shows the desktop
        // (not black, as an opaque window's would be).
        std::array<int, 3> desktop = pixel(*shot, 5, 5);
        EXPECT_FALSE(near(desktop, {0, 0, 0}));
        EXPECT_TRUE(near(pixel(*shot, g.x + 10, g.y + 10), bar));
        EXPECT_TRUE(near(pixel(*shot, g.x + g.width - 11, g.y + g.height - 11), bar));
        EXPECT_TRUE(near(pixel(*shot, g.x + 3, g.y + 3), desktop));
        EXPECT_TRUE(near(pixel(*shot, g.x + g.width / 2, g.y + 2), desktop));
        EXPECT_TRUE(near(pixel(*shot, g.x - 20, g.y + g.height / 2), desktop));
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellGui, ScreenshotShowsTheProgramsToolbarPage) {
    Compositor compositor;
    ASSERT_TRUE(compositor.process.has_value()) << compositor.process.error();
    Harness h;
    h.real_assets = true;
    int code = h.run([&](Harness& h) {
        h.wait_loaded("toolbar", "mavu-app://localhost/index.html");
        WindowGeometry g = placed(h, "toolbar", 400, 820);
        ASSERT_TRUE(g.mapped);
        // The window is transparent until the page paints: then its middle shows the toolbar.
        Harness::wait_until(
            [&] {
                auto shot = screenshot();
                return shot && !near(pixel(*shot, g.x + g.width / 2, g.y + g.height / 2),
                                     pixel(*shot, 5, 5));
            },
            "the toolbar page on screen");
        keep_screenshot("toolbar-page.png");
    });
    EXPECT_EQ(code, 0);
}

namespace {

// The web processes this program started.
int web_processes() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && name.starts_with("WebKitWebProces")) ++count;
    }
    return count;
}

} // namespace

TEST(ShellGui, TheProgramsOwnPagesShareOneWebProcess) {
    Harness h;
    int code = h.run([](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        int with_toolbar = web_processes();
        EXPECT_GE(with_toolbar, 1);
        ASSERT_TRUE(h.shell.build_window(page_window("logs", "logs.html")).has_value());
        h.reports.wait_for("loaded:/logs.html");
        EXPECT_EQ(web_processes(), with_toolbar);
        // A remote page gets a process of its own.
        ASSERT_TRUE(h.shell.build_window(
            centered_remote_window("studio", h.web.base() + "/trusted.html")));
        h.reports.wait_for("loaded:trusted");
        EXPECT_EQ(web_processes(), with_toolbar + 1);
    });
    EXPECT_EQ(code, 0);
}
