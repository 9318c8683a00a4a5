// The tray image as panels show it: StatusNotifier hosts draw the image as it is, without
// tinting a template image in the panel's colours.
#include "image.h"
#include "shell/tray_indicator.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace {

Image program_tray_template() {
    // The program's own template image, from the source tree.
    auto file = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                "icons" / "tray-icon.png";
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = decode_png(bytes);
    if (!image) throw std::runtime_error("cannot read " + file.string());
    return *image;
}

// Pixels that stand out from a panel of the given grey (luminance at least 100 apart once the
// image is drawn over it), as a share of the pixels the template draws. A figure drawn in the
// panel's own colour scores about 0; one with a contrasting outline (whose inside may match the
// panel) about half or more.
double standing_out(const Image& image, int panel, const Image& template_image) {
    long out = 0, figure = 0;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        if (template_image.rgba[i + 3] > 128) ++figure;
        double a = image.rgba[i + 3] / 255.0;
        double luminance =
            0.2126 * image.rgba[i] + 0.7152 * image.rgba[i + 1] + 0.0722 * image.rgba[i + 2];
        double shown = luminance * a + panel * (1 - a);
        if (std::abs(shown - panel) >= 100) ++out;
    }
    return figure == 0 ? 0 : double(out) / figure;
}

TEST(TrayIcon, TheTemplateImageShowsOnDarkAndLightPanels) {
    Image original = program_tray_template();
    Image shown = shell::Tray::for_any_panel(original);
    ASSERT_EQ(shown.width, original.width);
    ASSERT_EQ(shown.height, original.height);

    struct Case {
        const char* what;
        const Image& image;
        int panel;
        bool visible;
    };
    for (const Case& c : {Case{"template as it is, dark panel", original, 30, false},
                          Case{"template as it is, light panel", original, 230, true},
                          Case{"as shown, dark panel", shown, 30, true},
                          Case{"as shown, light panel", shown, 230, true}}) {
        SCOPED_TRACE(c.what);
        if (c.visible)
            EXPECT_GE(standing_out(c.image, c.panel, original), 0.4);
        else
            EXPECT_LT(standing_out(c.image, c.panel, original), 0.1);
    }

    // The figure keeps its shape: where the template draws, the shown image is white and opaque.
    for (std::size_t i = 0; i < original.rgba.size(); i += 4)
        if (original.rgba[i + 3] == 255) {
            ASSERT_EQ(shown.rgba[i + 3], 255) << "pixel " << i / 4;
            ASSERT_GE(shown.rgba[i], 250) << "pixel " << i / 4;
        }
}

} // namespace
