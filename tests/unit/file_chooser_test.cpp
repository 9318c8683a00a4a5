// The file chooser offers every file the desktop's MIME database calls a video, in any letter
// case: what its filter matches, checked the way the chooser matches a name (fnmatch).
#include "config.h"
#include "test_app.h"

#include <cstdlib>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

constexpr std::string_view FILTER_PREFIX = "--file-filter=Videos | ";

// The patterns of a filter argument.
std::vector<std::string> filter_patterns(const std::string& argument) {
    EXPECT_TRUE(argument.starts_with(FILTER_PREFIX)) << argument;
    std::vector<std::string> patterns;
    std::string rest = argument.substr(FILTER_PREFIX.size());
    for (std::size_t start = 0; start <= rest.size();) {
        auto space = rest.find(' ', start);
        if (space == std::string::npos) space = rest.size();
        patterns.push_back(rest.substr(start, space - start));
        start = space + 1;
    }
    return patterns;
}

bool offered(const std::vector<std::string>& patterns, const std::string& name) {
    for (const auto& p : patterns)
        if (::fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

// Checks each name against the filter made from the patterns.
void expect_offered(const std::vector<std::string>& patterns, const std::vector<std::string>& yes,
                    const std::vector<std::string>& no) {
    const auto in_filter = filter_patterns(video_filter_argument(patterns));
    EXPECT_EQ(in_filter, patterns);
    for (const auto& name : yes)
        EXPECT_TRUE(offered(in_filter, name)) << name << " is not offered";
    for (const auto& name : no)
        EXPECT_FALSE(offered(in_filter, name)) << name << " is offered";
}

const std::vector<std::string> MOVIES = {
    "clip.mp4", "CLIP.MP4", "Holiday.MOV", "a.mov", "b.mpg",       "c.MPEG", "d.wmv",
    "e.flv",    "f.3gp",    "g.ogv",       "h.ts",  "i.mts",       "j.m2ts", "k.qt",
    "l.M4V",    "m.WEBM",   "n.MKV",       "o.AVI", "my clip.Mp4", "p.mKv",
};
const std::vector<std::string> NOT_MOVIES = {
    "notes.txt", "photo.png", "song.mp3", "clip.mp4.txt", "mp4", "README", "clip.MP3",
};

} // namespace

TEST(FileChooserFilter, InstalledDatabaseOffersMoviesInAnyCase) {
    const fs::path installed = "/usr/share/mime/globs2";
    ASSERT_TRUE(fs::is_regular_file(installed))
        << "the MIME database (shared-mime-info) is not installed";
    expect_offered(video_name_patterns({installed}), MOVIES, NOT_MOVIES);
}

TEST(FileChooserFilter, WithoutDatabaseTheBuiltInListOffersMovies) {
    expect_offered(video_name_patterns({}), MOVIES, NOT_MOVIES);
    ScopedTempDir dir;
    write_file(dir.path() / "globs2", "# no video types\n50:audio/mpeg:*.mp3\n");
    expect_offered(video_name_patterns({dir.path() / "globs2"}), MOVIES, NOT_MOVIES);
}

// Two glob files as a user's and the system's database hold them: only video types count, a
// bracket or escape in a glob keeps its meaning in any case, the user's file can drop a type's
// system patterns, and a glob the filter argument cannot carry is left out.
TEST(FileChooserFilter, VideoGlobsOfEveryDatabaseFile) {
    ScopedTempDir dir;
    const fs::path user = dir.path() / "user-globs2";
    const fs::path system = dir.path() / "system-globs2";
    write_file(user, "# user\n"
                     "50:video/x-home:*.hvid\n"
                     "50:video/x-dropped:__NOGLOBS__\n"
                     "50:video/x-dropped:*.kept\n");
    write_file(system, "# system\n"
                       "50:video/mp4:*.mp4\n"
                       "50:video/x-anim:*.anim[1-9j]\n"
                       "50:video/mpeg:[0-9][0-9][0-9].vdr\n"
                       "50:video/x-odd:*.[!a-c]v\n"
                       "50:video/x-escaped:*.\\q\\*\n"
                       "50:video/x-case:*.CS:cs\n"
                       "50:video/x-dropped:*.gone\n"
                       "50:video/x-spaced:*. sp\n"
                       "50:audio/mpeg:*.mp3\n"
                       "80:text/plain:*.txt\n"
                       "broken line\n");
    expect_offered(video_name_patterns({user, system}),
                   {"a.hvid", "a.HVID", "a.KEPT", "b.Mp4", "c.anim7", "c.ANIMJ", "001.VDR", "d.xv",
                    "d.XV", "e.Q*", "f.cs"},
                   {"a.gone", "c.animk", "c.anim0", "01.vdr", "d.bv", "d.Bv", "e.qx", "g. sp",
                    "g.mp3", "g.txt"});
    // Without the user's file the system's own patterns for the type stand.
    expect_offered(video_name_patterns({system}), {"a.GONE"}, {"a.hvid"});
}

// The chooser's command takes its filter from the database files found through the desktop's
// data folders, the user's first.
TEST(FileChooserFilter, CommandUsesTheDesktopsDataFolders) {
    ScopedTempDir dir;
    const fs::path home = dir.path() / "home", first = dir.path() / "first",
                   second = dir.path() / "second";
    write_file(home / "mime" / "globs2", "50:video/x-home:*.hvid\n");
    write_file(second / "mime" / "globs2", "50:video/x-second:*.svid\n");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    const std::string dirs = first.string() + ":relative/dir:" + (dir.path() / "missing").string() +
                             ":" + second.string();
    ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);

    EXPECT_EQ(mime_glob_files(),
              (std::vector<fs::path>{home / "mime" / "globs2", second / "mime" / "globs2"}));
    const auto command = default_config().file_chooser;
    ASSERT_EQ(command.size(), 4u);
    EXPECT_EQ(command[0], "zenity");
    EXPECT_EQ(command[2], "--title=Select a video to upload");
    const auto patterns = filter_patterns(command[3]);
    EXPECT_TRUE(offered(patterns, "x.HVID"));
    EXPECT_TRUE(offered(patterns, "x.Svid"));
    EXPECT_FALSE(offered(patterns, "x.mp4")) << "the databases found give the patterns";
}
