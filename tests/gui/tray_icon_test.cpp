// The tray image as panels show it: StatusNotifier hosts draw the image as it is, without
// tinting a template image in the panel's colours.
#include "build_config.h"
#include "image.h"
#include "shell/tray_indicator.h"

#include "util/process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::optional<Image> read_image(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_png(bytes);
}

// One of the program's own images, from the source tree.
Image program_image(const char* name) {
    auto file = std::filesystem::path(MAVU_SOURCE_DIR) / "icons" / name;
    auto image = read_image(file);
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
    Image original = program_image("tray-icon.png");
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

// Without a tray image the application icon (512 pixels) stands in: it is shrunk to the size
// panels show before it is outlined, and still shows on both kinds of panel.
TEST(TrayIcon, TheApplicationIconIsShrunkToThePanelsSize) {
    Image original = program_image("icon.png");
    ASSERT_EQ(original.width, 512u);
    Image shown = shell::Tray::for_any_panel(original);
    EXPECT_EQ(shown.width, 48u);
    EXPECT_EQ(shown.height, 48u);
    // Its figure (a rounded square) white where it is whole, inside a black outline.
    Image template_at_size = scaled_to_fit(original, 48);
    EXPECT_GE(standing_out(shown, 30, template_at_size), 0.4);
    int outline = 0;
    for (std::size_t i = 0; i < shown.rgba.size(); i += 4) {
        if (template_at_size.rgba[i + 3] == 255) {
            ASSERT_EQ(shown.rgba[i + 3], 255) << "pixel " << i / 4;
            ASSERT_GE(shown.rgba[i], 250) << "pixel " << i / 4;
        }
        if (template_at_size.rgba[i + 3] == 0 && shown.rgba[i + 3] == 255 && shown.rgba[i] == 0)
            ++outline;
    }
    // All the way round: at least the square's sides.
    EXPECT_GE(outline, 4 * 40);
}

// Started from a folder that has no images of its own, the program (as built, laid out like an
// install) still finds its tray image beside its executable, not the application icon.
TEST(TrayIcon, TheProgramFindsItsTrayImageFromAnyWorkingFolder) {
    const auto shown = std::filesystem::path(g_get_user_cache_dir()) / "mavu-recorder" / "tray" /
                       "mavu-recorder-tray.png";
    auto program = spawn_process({"env", "-C", "/", MAVU_PROGRAM}, {.stdin_mode = Stdin::Null});
    ASSERT_TRUE(program.has_value()) << program.error();
    std::optional<Image> written;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !written && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        if (std::filesystem::exists(shown)) written = read_image(shown);
    ::kill(program->pid, SIGTERM);
    reap(program->pid);
    ASSERT_TRUE(written.has_value()) << "the program wrote no tray image";
    Image expected = shell::Tray::for_any_panel(program_image("tray-icon.png"));
    EXPECT_EQ(written->width, expected.width);
    EXPECT_EQ(written->rgba, expected.rgba);
}

} // namespace
