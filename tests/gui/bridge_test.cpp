// The bridge's origin rules, without a desktop.
#include "shell/bridge.h"

#include <gtest/gtest.h>

using shell::PageTrust;

TEST(Bridge, PageOriginIsSchemeHostAndAnExplicitPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://mavu.app/dashboard/w?x=1#f", "https://mavu.app"},
        {"HTTPS://Mavu.App/", "https://mavu.app"},
        {"https://mavu.app:443/a", "https://mavu.app"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"https://user:pw@mavu.app/", "https://mavu.app"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"mavu-app://localhost/overlay.html?mode=area", "mavu-app://localhost"},
        {"about:blank", ""},
        {"data:text/html,<b>x</b>", ""},
        {"not a url", ""},
    };
    for (auto [uri, origin] : cases)
        EXPECT_EQ(shell::page_origin(uri), origin) << uri;
}

TEST(Bridge, OnlyOwnPagesInOwnWindowsAndTheWebBasesOriginAreTrusted) {
    // The base goes through page_origin, so it is compared in the same form as the page's origin.
    const std::string base = shell::page_origin("https://mavu.app");
    struct Case {
        const char* uri;
        bool own_window; // the window was made for the program's pages
        PageTrust trust;
    };
    // AppPage needs both the program's own scheme with host localhost and an own window. WebBase
    // needs the page's origin to equal the base exactly, so another scheme, port or host, even a
    // subdomain, gives Other.
    const Case cases[] = {
        {"mavu-app://localhost/index.html", true, PageTrust::AppPage},
        {"MAVU-APP://LocalHost/logs.html", true, PageTrust::AppPage},
        // The program's page in a remote window, e.g. the error page of a refused load.
        {"mavu-app://localhost/index.html", false, PageTrust::Other},
        {"https://mavu.app/auth/desktop", false, PageTrust::WebBase},
        {"https://mavu.app:443/studio", false, PageTrust::WebBase},
        {"http://mavu.app/auth/desktop", false, PageTrust::Other}, // another scheme
        {"https://mavu.app:8443/", false, PageTrust::Other},       // another port
        {"https://evil.mavu.app/", false, PageTrust::Other},       // a subdomain
        {"https://mavu.app.evil.com/", false, PageTrust::Other},
        {"mavu-app://elsewhere/index.html", true, PageTrust::Other},
        {"about:blank", true, PageTrust::Other},
        {"about:blank", false, PageTrust::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell::classify_page(c.uri, base, c.own_window), c.trust)
            << c.uri << (c.own_window ? " in an own window" : " in a remote window");
    // With an empty base, no page is WebBase, not even one whose address would match a real base.
    EXPECT_EQ(shell::classify_page("https://mavu.app/", "", false), PageTrust::Other);
}

TEST(Bridge, ACallCountsOnlyWithTheCurrentLoadsKey) {
    using shell::CallCheck;
    struct Case {
        const char* message;
        const char* key; // the current load's
        CallCheck check;
    };
    // A call must carry a string key equal to the current load's; a wrong, missing or non-string
    // key gives StaleKey. With the right key, a message that is not a JSON object or lacks a
    // string cmd gives Malformed.
    const Case cases[] = {
        {R"({"key":"k1","cmd":"echo","args":{"a":1}})", "k1", CallCheck::Ok},
        {R"({"key":"k0","cmd":"echo"})", "k1", CallCheck::StaleKey},
        {R"({"cmd":"echo"})", "k1", CallCheck::StaleKey},
        {R"({"key":1,"cmd":"echo"})", "k1", CallCheck::StaleKey},
        // Before the first commit there is no key, and nothing matches it.
        {R"({"key":"","cmd":"echo"})", "", CallCheck::StaleKey},
        {R"({"key":"k1","cmd":7})", "k1", CallCheck::Malformed},
        {R"({"key":"k1"})", "k1", CallCheck::Malformed},
        {R"(["k1","echo"])", "k1", CallCheck::Malformed},
        {"not json", "k1", CallCheck::Malformed},
    };
    for (const Case& c : cases) {
        // Each case parses into a fresh BridgeCall, so no case sees fields left by an earlier one.
        shell::BridgeCall call;
        EXPECT_EQ(shell::parse_bridge_call(c.message, c.key, call), c.check) << c.message;
    }
    shell::BridgeCall call;
    // After Ok, parse_bridge_call has filled the BridgeCall; the checks below read its fields.
    ASSERT_EQ(shell::parse_bridge_call(R"({"key":"k","cmd":"get_app_logs"})", "k", call),
              CallCheck::Ok);
    EXPECT_EQ(call.command, "get_app_logs");
    // A message without args still yields an object, so handlers can read fields from args without
    // checking for null.
    EXPECT_EQ(call.args, nlohmann::json::object()); // no arguments: an empty object
}
