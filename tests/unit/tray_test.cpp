#include "test_app.h"
#include "tray.h"

#include <gtest/gtest.h>

namespace {

// Reads back a single-quoted script string the way a page's script engine does.
std::string unquote_script_string(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'u') {
            auto code = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else { // three-byte UTF-8 is all these tests need
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
            i += 4;
        } else
            out += c;
    }
    return out;
}

// The text between the script's quotes, which must not end early.
std::string navigation_target(const std::string& script) {
    const std::string prefix = "window.location.href = '";
    EXPECT_TRUE(script.starts_with(prefix)) << script;
    EXPECT_TRUE(script.ends_with("'")) << script;
    std::string_view body(script);
    body = body.substr(prefix.size(), body.size() - prefix.size() - 1);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\')
            ++i;
        else
            EXPECT_NE(body[i], '\'') << "the string ends early: " << script;
    }
    return unquote_script_string(body);
}

struct Tray : ::testing::Test {
    TestApp t;
    void sign_in(std::string workspace_id) {
        t.state.session.lock()->workspace_id = std::move(workspace_id);
    }
};

} // namespace

TEST_F(Tray, OpenDashboardWithoutSessionBuildsTheStudioWindow) {
    tray::on_tray_menu_event(t.app, "open_dashboard");
    auto studio = t.shell.window("studio");
    ASSERT_TRUE(studio.has_value());
    const WindowSpec& w = studio->spec;
    EXPECT_EQ(w.url, "https://web.test.invalid/dashboard/");
    EXPECT_TRUE(w.remote);
    EXPECT_EQ(w.title, "Mavu Dashboard");
    EXPECT_EQ(w.inner_size, (std::pair{1400.0, 900.0}));
    EXPECT_EQ(w.min_size, (std::pair{900.0, 600.0}));
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.decorations);
    EXPECT_TRUE(w.center);

    // Closing it brings the toolbar back.
    t.shell.add_window("toolbar");
    t.shell.user_closes("studio");
    auto calls = t.shell.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"show:toolbar", "focus:toolbar"}));
}

TEST_F(Tray, OpenDashboardNavigatesAnOpenStudioWindow) {
    sign_in("ws_42");
    WindowSpec opened_elsewhere;
    opened_elsewhere.url = "https://web.test.invalid/studio/x";
    t.shell.add_window("studio", opened_elsewhere);
    tray::on_tray_menu_event(t.app, "open_dashboard");
    EXPECT_EQ(t.shell.calls(),
              (std::vector<std::string>{
                  "eval:studio:window.location.href = 'https://web.test.invalid/dashboard/ws_42'",
                  "show:studio", "focus:studio"}));
}

TEST_F(Tray, WorkspaceIdCannotBreakOutOfTheScript) {
    const std::string id = "a'b\\c'; alert(1); '\n\r\t\u2028";
    sign_in(id);
    t.shell.add_window("studio");
    tray::on_tray_menu_event(t.app, "open_dashboard");
    auto scripts = t.shell.scripts("studio");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].find('\n'), std::string::npos);
    EXPECT_EQ(navigation_target(scripts[0]), "https://web.test.invalid/dashboard/" + id);
}

TEST_F(Tray, ShowLogsTwice) {
    tray::on_tray_menu_event(t.app, "show_logs");
    tray::on_tray_menu_event(t.app, "show_logs");
    EXPECT_EQ(t.shell.calls(), (std::vector<std::string>{"build:logs", "show:logs", "focus:logs"}));
    const WindowSpec w = t.shell.window("logs")->spec;
    EXPECT_EQ(w.url, "logs.html");
    EXPECT_FALSE(w.remote);
    EXPECT_EQ(w.title, "Mavu Logs");
    EXPECT_EQ(w.inner_size, (std::pair{900.0, 550.0}));
    EXPECT_EQ(w.min_size, (std::pair{500.0, 300.0}));
    EXPECT_TRUE(w.center);
}

TEST_F(Tray, OtherEntries) {
    struct Case {
        const char* id;
        bool toolbar_exists;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"quit", true, {"exit:0"}},
        {"restart_to_update", true, {"restart"}},
        {"open_toolbar", true, {"show:toolbar", "focus:toolbar"}},
        {"open_toolbar", false, {}},
        {"Quit", true, {}},
        {"", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TestApp fresh;
        if (c.toolbar_exists) fresh.shell.add_window("toolbar");
        tray::on_tray_menu_event(fresh.app, c.id);
        EXPECT_EQ(fresh.shell.calls(), c.calls);
    }
}
