/*
 * Exercises the stored sign-in record: where its file lives, how strictly loading parses it, the
 * exact bytes and permission bits a save leaves, how save failures surface, and how start-up
 * restore treats old or malformed records. load_credentials gives a two-level result: the outer
 * expected holds an error for bad content, and an empty inner optional means there is no record at
 * all. Saves are checked by reading the file back byte for byte and by counting the folder's
 * entries. Two tests fork a child, one to make the folder read-only inside a private mount
 * namespace and one to kill saves partway, and the parent then judges what the child left behind.
 */
#include "session/auth.h"
#include "session/auth_callback.h"
#include "log.h"
#include "test_app.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened leaves the stream failed, so the
// iterator range is empty and the result is an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the bytes in binary mode over any earlier contents. The write is not checked, so callers
// rely on the path's folder already existing.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Keeps only the permission bits, so a result compares directly with 0600. If stat fails, the
// zero-initialised struct makes this return 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

// Loading with the whole folder removed must still succeed, report no record through an empty
// inner optional, and create the folder again.
TEST(Credentials, LivesInTheDataFolderAndLoadCreatesIt) {
    TestApp t;
    fs::path expected = t.data_home / "mavu-recorder" / "credentials.json";
    EXPECT_EQ(auth::credentials_file(), expected);
    fs::remove_all(t.data_home / "mavu-recorder");
    auto loaded = auth::load_credentials();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(fs::is_directory(t.data_home / "mavu-recorder"));
}

// One loading row: the exact bytes put in the file, whether loading must succeed, and the record
// expected when it does.
struct LoadCase {
    const char* name;
    std::string bytes;
    bool ok;
    StoredCredentials record;
};

// Accepted rows vary member order, white space, unknown members, a null or empty name and escaped
// quotes. Rejected rows cover a duplicate key, a missing or mistyped member, an empty file,
// trailing text, a non-object, invalid UTF-8 and a leading byte order mark. Every row overwrites
// the same file.
TEST(Credentials, LoadIsStrict) {
    const std::vector<LoadCase> cases = {
        {"compact", R"({"token":"mv_1","workspace_id":"w","name":"N"})", true, {"mv_1", "w", "N"}},
        {"other order",
         R"({"name":"N","workspace_id":"w","token":"mv_1"})",
         true,
         {"mv_1", "w", "N"}},
        {"white space", " {\n \"token\" : \"t\", \"workspace_id\":\"w\"}\n", true, {"t", "w", {}}},
        {"extra member",
         R"({"token":"t","workspace_id":"w","x":{"a":[1,2]}})",
         true,
         {"t", "w", {}}},
        {"name null", R"({"token":"t","workspace_id":"w","name":null})", true, {"t", "w", {}}},
        {"name empty", R"({"token":"t","workspace_id":"w","name":""})", true, {"t", "w", ""}},
        {"escaped quote",
         R"({"token":"t","workspace_id":"w","name":"a\"b"})",
         true,
         {"t", "w", "a\"b"}},
        {"duplicate member", R"({"token":"t","token":"u","workspace_id":"w"})", false, {}},
        {"missing workspace", R"({"token":"t"})", false, {}},
        {"token not a string", R"({"token":1,"workspace_id":"w"})", false, {}},
        {"name a number", R"({"token":"t","workspace_id":"w","name":5})", false, {}},
        {"empty file", "", false, {}},
        {"trailing text", R"({"token":"t","workspace_id":"w"} x)", false, {}},
        {"not an object", R"(["t","w"])", false, {}},
        {"invalid UTF-8", "{\"token\":\"t\xff\",\"workspace_id\":\"w\"}", false, {}},
        {"byte order mark", "\xEF\xBB\xBF{\"token\":\"t\",\"workspace_id\":\"w\"}", false, {}},
    };
    TestApp t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(auth::credentials_file(), c.bytes);
        auto loaded = auth::load_credentials();
        // A rejected row only needs the outer result to be an error; its record field is never
        // compared.
        if (!c.ok) {
            EXPECT_FALSE(loaded.has_value());
            continue;
        }
        // On success both levels must hold a value, and the error text is printed when the outer
        // one does not.
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ(**loaded, c.record);
    }
}

// A save is compact, orders members token, workspace_id, name, and writes name even when absent,
// as null. Embedded quotes are escaped on save and come back unescaped on load.
TEST(Credentials, SaveWritesCompactMembersInOrder) {
    TestApp t;
    ASSERT_TRUE(auth::save_credentials_with_name("mv_abc", "ws1", std::nullopt));
    EXPECT_EQ(read_file(auth::credentials_file()),
              R"({"token":"mv_abc","workspace_id":"ws1","name":null})");

    ASSERT_TRUE(auth::save_credentials_with_name("mv_abc", "ws1", std::string("Ann \"A\" Lee")));
    EXPECT_EQ(read_file(auth::credentials_file()),
              R"({"token":"mv_abc","workspace_id":"ws1","name":"Ann \"A\" Lee"})");
    auto loaded = auth::load_credentials();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->name, "Ann \"A\" Lee");
}

// The existing file is 0644 and the umask is 0, so neither the old mode nor the umask would give
// 0600. Only a save that sets the mode itself passes.
TEST(Credentials, SaveLeavesOwnerOnlyPermissions) {
    TestApp t;
    fs::path path = auth::credentials_file();
    write_file(path, "{}");
    fs::permissions(path, fs::perms(0644));
    // umask is process-wide, so it is put back right after the save and before any assertion can
    // end the test early.
    mode_t old = ::umask(0);
    auto saved = auth::save_credentials_with_name("mv_x", "w", std::nullopt);
    ::umask(old);
    ASSERT_TRUE(saved);
    EXPECT_EQ(mode_of(path), 0600u);
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// A regular file placed where the folder should be stops the save from creating the folder or its
// file. The failure must come back as an error value rather than as success.
TEST(Credentials, SaveFailureIsReported) {
    TestApp t;
    fs::path folder = auth::credentials_file().parent_path();
    fs::remove_all(folder);
    write_file(folder, "a file where the folder should be");
    EXPECT_FALSE(auth::save_credentials_with_name("mv_x", "w", std::nullopt).has_value());
}

// The folder is made read-only by a bind mount, which binds root too, in a child process with a
// mount namespace of its own. The sign-in holds for the session and the failure is logged.
TEST(Credentials, ASignInThatCannotBeSavedIsLoggedAndLastsTheSession) {
    TestApp t;
    const fs::path folder = auth::credentials_file().parent_path();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child does the mounting and the sign-in, so the parent's mounts stay untouched. Its
    // results come back to the parent as one JSON text over the pipe.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // Making every mount private first stops the bind mounts below from spreading to the
        // parent's namespace. Any step that fails exits with 77, which the parent turns into a
        // skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0)
            ::_exit(77);
        // This drives a full deep-link sign-in. The token must reach the session even though
        // writing the file fails.
        sign_in_started(t.app);
        on_deep_link_url(t.app, R"(["mavu://auth?token=mv_abc&workspaceId=ws1&name=Ann"])");
        AuthInfo session = t.state.session.get();
        nlohmann::json report = {{"logs", get_logs()},
                                 {"token", session.token.value_or("")},
                                 {"file", fs::exists(folder / "credentials.json")}};
        std::string text = report.dump();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // The read reaches EOF only once every write end is closed: the parent closed its own above,
    // and the child's closes when it exits.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // 77 is the code the child uses when it cannot set up the mounts.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    nlohmann::json report = nlohmann::json::parse(text);
    EXPECT_EQ(report["token"], "mv_abc");
    EXPECT_EQ(report["file"], false);
    // Two log lines are expected in order: the received sign-in, then an error naming the folder
    // and the system's reason.
    EXPECT_EQ(report["logs"],
              nlohmann::json({"[Mavu] Auth received for workspace: ws1 (user: Ann)",
                              "ERR: [Mavu] Failed to save the credentials in " + folder.string() +
                                  ": Read-only file system; the sign-in lasts until the program "
                                  "quits"}));
}

// In each round a child alternates between a save of a token over 4 MiB and a small save, and is
// killed after 20, 35, 50, 65 or 80 ms. Whenever the kill lands, the file must still load as one
// whole record, either the old one or the big one, never a partly written mix.
TEST(Credentials, ASaveKilledMidwayNeverDestroysTheStoredSession) {
    TestApp t;
    ASSERT_TRUE(auth::save_credentials_with_name("mv_old", "w", std::string("Old")));
    // 4 << 20 is 4194304 characters, large enough that one save takes a noticeable share of each
    // round.
    const std::string big(4 << 20, 'x');
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)auth::save_credentials_with_name("mv_" + big, "w", std::nullopt);
                (void)auth::save_credentials_with_name("mv_old", "w", std::string("Old"));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        auto loaded = auth::load_credentials();
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error();
        ASSERT_TRUE(loaded->has_value());
        EXPECT_TRUE((*loaded)->token == "mv_old" || (*loaded)->token == "mv_" + big);
    }
    // The next save clears whatever a killed save left behind.
    ASSERT_TRUE(auth::save_credentials_with_name("mv_new", "w", std::nullopt));
    // A count of 1 shows that the last save removed whatever a killed save left in the folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator(auth::credentials_file().parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// Clearing when there is no file must neither fail nor throw. Clearing after a save removes the
// file.
TEST(Credentials, ClearIgnoresAMissingFile) {
    TestApp t;
    auth::clear_credentials();
    ASSERT_TRUE(auth::save_credentials_with_name("mv_x", "w", std::nullopt));
    auth::clear_credentials();
    EXPECT_FALSE(fs::exists(auth::credentials_file()));
}

// One start-up row: the file's contents or no file, the session expected afterwards, whether the
// stale-token line is logged, and whether the file remains.
struct RestoreCase {
    const char* name;
    std::optional<std::string> file; // nothing: no file
    AuthInfo session;
    bool logs_stale;
    bool file_kept;
};

// A token that lacks the configured prefix is dropped: the stale line goes to standard output and
// to the log, and the file is deleted. A token equal to the prefix alone is kept. Invalid JSON
// leaves an empty session and keeps the file, with no stale line.
TEST(SessionRestore, StartUpTable) {
    const std::string stale =
        "[Mavu] Clearing stale Clerk JWT — re-sign-in required for persistent API token";
    const std::vector<RestoreCase> cases = {
        {"no file", std::nullopt, {}, false, false},
        {"two-character token", R"({"token":"mv","workspace_id":"w","name":"N"})", {}, true, false},
        {"old token", R"({"token":"eyJhbGciOi","workspace_id":"w"})", {}, true, false},
        {"exactly the prefix",
         R"({"token":"mv_","workspace_id":"w","name":"N"})",
         {"mv_", "w", "N"},
         false,
         true},
        {"null name",
         R"({"token":"mv_t","workspace_id":"w","name":null})",
         {"mv_t", "w", {}},
         false,
         true},
        {"empty name",
         R"({"token":"mv_t","workspace_id":"w","name":""})",
         {"mv_t", "w", ""},
         false,
         true},
        {"invalid JSON", "{not json", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.config.api_token_prefix = "mv_";
        // The log buffer is shared, so it is emptied for each row; get_logs is then compared as a
        // whole list.
        LOG_BUFFER.lock()->clear();
        fs::path path = auth::credentials_file();
        if (c.file) write_file(path, *c.file);

        // Standard output is captured because the stale line is printed there as well as logged.
        testing::internal::CaptureStdout();
        auth::restore_session(t.state, t.config);
        std::string out = testing::internal::GetCapturedStdout();

        AuthInfo s = t.state.session.get();
        EXPECT_EQ(s.token, c.session.token);
        EXPECT_EQ(s.workspace_id, c.session.workspace_id);
        EXPECT_EQ(s.name, c.session.name);
        EXPECT_EQ(out, c.logs_stale ? stale + "\n" : "");
        EXPECT_EQ(get_logs(),
                  c.logs_stale ? std::vector<std::string>{stale} : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(path), c.file_kept);
    }
}
