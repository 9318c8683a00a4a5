#include "platform/x11_desktop.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Stand-ins for the desktop's commands: each writes its arguments as one line to a log;
// `gnome-extensions list --enabled` prints what the test enabled.
class DesktopIcons : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char templ[] = "/tmp/mavu-desktop-icons-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        for (const char* name : {"gsettings", "gnome-extensions"}) {
            fs::path script = dir / name;
            // Each script appends its own name and arguments to the shared log and prints the
            // enabled file only for "list --enabled"; it always exits 0.
            std::ofstream(script) << "#!/bin/sh\n"
                                     "echo \""
                                  << name << " $*\" >> \"" << (dir / "log").string()
                                  << "\"\n"
                                     "[ \"$1 $2\" = \"list --enabled\" ] && cat \""
                                  << (dir / "enabled").string()
                                  << "\"\n"
                                     "exit 0\n";
            // Makes the scripts executable, which a lookup through PATH requires.
            fs::permissions(script, fs::perms::owner_all);
        }
        // An empty file lists no extension, so a test that never calls enable() sees nothing
        // enabled.
        enable("");
        ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    }
    void TearDown() override { fs::remove_all(dir); }

    void enable(const std::string& lines) { std::ofstream(dir / "enabled") << lines; }

    std::vector<std::string> commands() {
        std::ifstream in(dir / "log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        // Removing the log means each call returns only the commands run since the previous call.
        fs::remove(dir / "log");
        return out;
    }

    fs::path dir;
    X11Platform platform;
};

} // namespace

TEST_F(DesktopIcons, GnomeSettingAndTheExtensionThisProgramSwitchedOff) {
    enable("ding@rastersoft.com\nother@example.org\n");
    platform.set_desktop_content_hidden(true);
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "gsettings set org.gnome.desktop.background show-desktop-icons false",
                              "gnome-extensions list --enabled",
                              "gnome-extensions disable ding@rastersoft.com",
                          }));
    platform.set_desktop_content_hidden(false);
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "gsettings set org.gnome.desktop.background show-desktop-icons true",
                              "gnome-extensions enable ding@rastersoft.com",
                          }));
    // A second show has nothing left to re-enable, so only the setting is written.
    platform.set_desktop_content_hidden(false);
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "gsettings set org.gnome.desktop.background show-desktop-icons true",
                          }));
}

TEST_F(DesktopIcons, AnExtensionTheUserHadOffStaysOff) {
    platform.set_desktop_content_hidden(true);
    platform.set_desktop_content_hidden(false);
    auto ran = commands();
    // With nothing enabled, hiding disabled nothing, so showing must run no enable command at all.
    EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                            [](const std::string& c) { return c.find(" enable ") != c.npos; }),
              0);
}

TEST_F(DesktopIcons, OtherDesktopsAndMissingCommandsAreIgnored) {
    ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    platform.set_desktop_content_hidden(true);
    // A desktop list without GNOME means no command runs, not even gsettings.
    EXPECT_TRUE(commands().empty());

    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    platform.set_desktop_content_hidden(true); // returns without any command
    platform.set_desktop_content_hidden(false);
    // PATH now points at a directory that does not exist, so neither script is found and no log is
    // written; the calls must still return quietly.
    EXPECT_TRUE(commands().empty());
}
