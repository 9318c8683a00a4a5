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

TEST(Bridge, OnlyOwnPagesAndTheWebBasesOriginAreTrusted) {
    const std::string base = shell::page_origin("https://mavu.app");
    const std::pair<const char*, PageTrust> cases[] = {
        {"mavu-app://localhost/index.html", PageTrust::AppPage},
        {"https://mavu.app/auth/desktop", PageTrust::WebBase},
        {"https://mavu.app:443/studio", PageTrust::WebBase},
        {"http://mavu.app/auth/desktop", PageTrust::Other}, // another scheme
        {"https://mavu.app:8443/", PageTrust::Other},       // another port
        {"https://evil.mavu.app/", PageTrust::Other},       // a subdomain
        {"https://mavu.app.evil.com/", PageTrust::Other},
        {"mavu-app://elsewhere/index.html", PageTrust::Other},
        {"about:blank", PageTrust::Other},
    };
    for (auto [uri, trust] : cases)
        EXPECT_EQ(shell::classify_page(uri, base), trust) << uri;
    EXPECT_EQ(shell::classify_page("https://mavu.app/", ""), PageTrust::Other);
}
