/*
 * Drives tray::on_tray_menu_event with menu ids and checks what the fake shell in TestApp
 * recorded: calls, scripts run in pages and window specs. The Tray fixture holds one TestApp, and
 * sign_in writes the session's workspace id, which becomes the last path segment of the dashboard
 * address. Table tests make a fresh TestApp for each row so calls from earlier rows do not mix
 * into the check.
 */
#include "test_app.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

namespace {

struct Tray : ::testing::Test {
    TestApp t;
    void sign_in(std::string workspace_id) {
        // The session lock is held only for this statement.
        t.state.session.lock()->workspace_id = std::move(workspace_id);
    }
};

} // namespace

// With no workspace id the address ends at the dashboard path with its trailing slash.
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
    // Only the last two calls are compared, because the earlier ones come from building the studio
    // window.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"show:toolbar", "focus:toolbar"}));
}

// An existing studio window is navigated, even when it shows another page, then shown and focused;
// no build call is recorded.
TEST_F(Tray, OpenDashboardNavigatesAnOpenStudioWindow) {
    sign_in("ws_42");
    WindowSpec opened_elsewhere;
    opened_elsewhere.url = "https://web.test.invalid/studio/x";
    t.shell.add_window("studio", opened_elsewhere);
    tray::on_tray_menu_event(t.app, "open_dashboard");
    EXPECT_EQ(t.shell.calls(),
              (std::vector<std::string>{"navigate:studio:https://web.test.invalid/dashboard/ws_42",
                                        "show:studio", "focus:studio"}));
}

// The page is loaded by the shell, not by a script: nothing in the id is ever run, and the id
// stays one path segment of the dashboard's address.
TEST_F(Tray, WorkspaceIdGoesIntoTheAddressAsOneSegment) {
    struct Case {
        std::string id;
        std::string address;
    };
    // Slash, ?, #, spaces, braces, backslash and control or non-ASCII bytes are percent-encoded as
    // UTF-8, so the id cannot add segments, a query or a fragment; letters, dots, quotes,
    // semicolons and parentheses stay. Example: ü becomes %C3%BC and / becomes %2F.
    const std::vector<Case> cases = {
        {"a'b\\c'; alert(1); '\n\r\t\u2028", "a'b%5Cc';%20alert(1);%20'%0A%0D%09%E2%80%A8"},
        {"w s{1}|^", "w%20s%7B1%7D%7C%5E"},
        {"Jürgen/../x?y#z", "J%C3%BCrgen%2F..%2Fx%3Fy%23z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TestApp fresh;
        fresh.state.session.lock()->workspace_id = c.id;
        fresh.shell.add_window("studio");
        tray::on_tray_menu_event(fresh.app, "open_dashboard");
        EXPECT_TRUE(fresh.shell.scripts("studio").empty());
        EXPECT_EQ(fresh.shell.calls().front(),
                  "navigate:studio:https://web.test.invalid/dashboard/" + c.address);
    }
    // The same rule when the window is built.
    sign_in("w s");
    tray::on_tray_menu_event(t.app, "open_dashboard");
    EXPECT_EQ(t.shell.window("studio")->spec.url, "https://web.test.invalid/dashboard/w%20s");
}

TEST_F(Tray, ShowLogsTwice) {
    tray::on_tray_menu_event(t.app, "show_logs");
    tray::on_tray_menu_event(t.app, "show_logs");
    // Two requests record one build and one show and focus pair, so the logs window is reused
    // rather than built twice.
    EXPECT_EQ(t.shell.calls(), (std::vector<std::string>{"build:logs", "show:logs", "focus:logs"}));
    const WindowSpec w = t.shell.window("logs")->spec;
    EXPECT_EQ(w.url, "logs.html");
    EXPECT_FALSE(w.remote);
    EXPECT_EQ(w.title, "Mavu Logs");
    EXPECT_EQ(w.inner_size, (std::pair{900.0, 550.0}));
    EXPECT_EQ(w.min_size, (std::pair{500.0, 300.0}));
    EXPECT_TRUE(w.center);
}

// Ids match exactly and case-sensitively: "Quit" and an empty id record nothing. open_toolbar
// without a toolbar window records no calls instead of building one, and quit exits with code 0.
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
