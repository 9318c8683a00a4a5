// Temporary files that are locked while written, and the clean-up of those a crash left.
#include "test_app.h"
#include "util/locked_file.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A fresh descriptor's non-blocking flock fails while the writer's descriptor holds the lock, even
// within one process, because flock locks belong to each open file description; a failed open also
// answers false.
bool lock_is_free(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Matches by name prefix alone, so the link, fifo and folder in the clean-up test are all
// candidates by name.
bool is_leftover(std::string_view name) {
    return name.starts_with(".app.tmp-");
}

} // namespace

TEST(LockedFile, IsPrivateAndLockedFromTheStart) {
    ScopedTempDir dir;
    // With umask 022, a default 0666 creation would show as 0644, so seeing 0600 proves the mode
    // is asked for; the old umask is restored at once.
    const mode_t old_umask = ::umask(022);
    auto file = create_locked_file(dir.path(), ".app.tmp-");
    ::umask(old_umask);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->path.parent_path(), dir.path());
    EXPECT_TRUE(file->path.filename().string().starts_with(".app.tmp-"));
    EXPECT_EQ(fs::status(file->path).permissions(), fs::perms(0600));
    EXPECT_FALSE(lock_is_free(file->path));

    // While its writer holds it, no clean-up touches it; once the writer is gone, one does.
    remove_unlocked_leftovers(dir.path(), is_leftover);
    EXPECT_TRUE(fs::exists(file->path));
    // Closing the writer's descriptor releases its lock.
    file->fd.reset();
    remove_unlocked_leftovers(dir.path(), is_leftover);
    EXPECT_FALSE(fs::exists(file->path));
}

TEST(LockedFile, CleanUpLeavesWhatIsNotAnAbandonedFileOfItsOwn) {
    ScopedTempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "precious") << "keep";
    std::ofstream(dir.path() / "unrelated") << "keep";
    // These match the prefix yet must survive, and the link leads to a file outside the folder.
    fs::create_symlink(outside / "precious", dir.path() / ".app.tmp-link");
    ASSERT_EQ(::mkfifo((dir.path() / ".app.tmp-fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / ".app.tmp-folder");
    std::ofstream(dir.path() / ".app.tmp-crashed") << "left behind";

    remove_unlocked_leftovers(dir.path(), is_leftover);
    EXPECT_FALSE(fs::exists(dir.path() / ".app.tmp-crashed"));
    for (const char* kept : {"unrelated", ".app.tmp-link", ".app.tmp-fifo", ".app.tmp-folder"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / kept))) << kept;
    EXPECT_TRUE(fs::exists(outside / "precious"));
}
