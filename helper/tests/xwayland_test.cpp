// GoogleTest first: Xlib's macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include "x11.h"

#include <string_view>
#include <utility>

namespace mavu {
namespace {

TEST(XWayland, KnownByTheNamesOfItsOutputs) {
    const std::pair<std::string_view, bool> cases[] = {
        {"XWAYLAND0", true},
        {"XWAYLAND12", true},
        {"XWAYLAND", false},    // no number
        {"XWAYLAND1a", false},  // more than a number
        {"xwayland0", false},   // another server's name
        {"XWAYLAND-1", false},
        {"HDMI-1", false},
        {"eDP-1", false},
        {"screen", false},      // Xvfb's
        {"", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(x11::is_xwayland_output_name(name), expected) << "'" << name << "'";
    }
}

} // namespace
} // namespace mavu
