/*
 * Tests the desktop updater from the feed request to the installed file, using a loopback HTTP
 * server for the feed and the download, a libsodium key pair that writes minisign-format
 * signatures, and a fixture holding a fake install folder and a tray. Each update test arranges
 * the feed and config, calls check_and_download once through the fixture's run, then checks the
 * log lines that run added, the tray, emitted events and the install folder. Separate tests pin
 * semantic-version ordering and check verify_signature against keys and signatures made by the
 * minisign tool.
 */
#include "test_app.h"
#include "update/updater.h"
#include "update/updater_minisign.h"
#include "util/process.h"
#include "util/text.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string base64(std::string_view bytes) {
    // sodium_base64_ENCODED_LEN counts a terminating NUL, so the buffer is one byte longer than
    // the text; 3 input bytes give 4 characters plus the NUL, a 5-byte buffer later cut to 4.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::string as_text(const unsigned char* bytes, std::size_t size) {
    // The explicit size keeps embedded zero bytes, which keys, hashes and signatures contain.
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// A minisign key pair made for the test.
struct Signer {
    // Random per signer and written into both the public key and each signature, so a verifier can
    // tell which key a signature claims; one failure case copies it to a second signer.
    unsigned char key_id[8];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    Signer() {
        // libsodium must be initialised before the key pair and random bytes are made.
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(pk, sk);
        randombytes_buf(key_id, sizeof key_id);
    }
    // "Ed", the 8-byte id and the 32-byte key make 42 bytes, which base64 turns into 56
    // characters.
    std::string public_key() const { return base64("Ed" + as_text(key_id, 8) + as_text(pk, 32)); }

    std::string detached(std::string_view message) const {
        unsigned char sig[crypto_sign_BYTES];
        // Passing nullptr for the length is accepted by libsodium; the signature is always
        // crypto_sign_BYTES long.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk);
        return as_text(sig, sizeof sig);
    }

    // The text of a .minisig file; legacy signs the file itself instead of its hash.
    std::string sign(std::string_view data, const std::string& trusted_comment,
                     bool legacy = false) const {
        // Legacy signs these raw bytes; otherwise they are replaced by their unkeyed BLAKE2b hash
        // at the maximum length before signing.
        std::string message(data);
        if (!legacy) {
            unsigned char hash[crypto_generichash_BYTES_MAX];
            crypto_generichash(hash, sizeof hash,
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message = as_text(hash, sizeof hash);
        }
        // The second base64 line signs the first signature's bytes followed by the trusted comment
        // text, so editing that comment breaks only this second check.
        std::string sig = detached(message);
        return "untrusted comment: signature from the test key\n" +
               base64((legacy ? "Ed" : "ED") + as_text(key_id, 8) + sig) +
               "\ntrusted comment: " + trusted_comment + "\n" +
               base64(detached(sig + trusted_comment)) + "\n";
    }
};

// The update feed and its download on loopback.
class FeedServer {
public:
    FeedServer() {
        // Only the feed path for target linux, arch x86_64 and version 0.1.0 has a route; other
        // expansions of the endpoint template get httplib's default 404.
        server_.Get("/api/desktop/update/linux/x86_64/0.1.0",
                    [this](const httplib::Request&, httplib::Response& res) {
                        // Handlers run on the server thread while tests call offer and downloads
                        // from the test thread, so both sides take the same mutex.
                        std::lock_guard g(mutex_);
                        // A non-200 status is sent with no body; the default 204 means no update
                        // is offered.
                        res.status = feed_status;
                        if (feed_status == 200) res.set_content(feed_body, "application/json");
                    });
        server_.Get("/download/mavu-recorder",
                    [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard g(mutex_);
                        // Counted so a test can prove the updater never fetched the file.
                        ++downloads_;
                        res.set_content(file, "application/octet-stream");
                    });
        // The port is chosen before the thread starts, so base() is usable as soon as the
        // constructor returns.
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be lost, leaving the loop to run forever.
        while (!server_.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~FeedServer() {
        // stop reaches a running loop because the constructor waited for it, so join returns.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Offers the version with the signature; the download serves the file.
    void offer(const std::string& version, const std::string& signature, std::string served) {
        std::lock_guard g(mutex_);
        feed_status = 200;
        feed_body = nlohmann::json{
            {"version", version},
            {"url", base() + "/download/mavu-recorder"},
            {"signature",
             signature}}.dump();
        file = std::move(served);
    }

    int downloads() {
        std::lock_guard g(mutex_);
        return downloads_;
    }

    int port = 0;
    // 204 until offer sets 200, so a fixture with no offer finds nothing to install.
    int feed_status = 204;
    std::string feed_body;
    std::string file;

private:
    std::mutex mutex_;
    int downloads_ = 0;
    httplib::Server server_;
    std::thread thread_;
};

std::string read_file(const fs::path& path) {
    // Binary mode keeps the bytes exact for comparing builds; also used on a /proc/self/fd path to
    // read a replaced file through an open descriptor.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Different contents tell which build sits at the executable path after a run.
const std::string OLD_BUILD = "#!/bin/sh\necho old build\n";
const std::string NEW_BUILD = "#!/bin/sh\necho new build 1.2.0\n";

struct UpdateFixture {
    UpdateFixture() {
        // The endpoint keeps its placeholders for the updater to fill, and the trusted key is this
        // fixture's own signer, so its signatures verify.
        t.config.app_version = "0.1.0";
        t.config.update_arch = "x86_64";
        t.config.update_endpoint =
            feed.base() + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
        t.config.update_pubkey = key.public_key();
        t.config.timings.update_check_delay = 0ms;

        fs::create_directories(install_dir);
        std::ofstream(executable, std::ios::binary) << OLD_BUILD;
        // Mode 0755 is set here so a test can check it is kept on the replacing file.
        fs::permissions(executable, fs::perms(0755));

        TraySpec tray;
        // tray_unchanged compares against exactly this label and disabled state.
        tray.menu = {{"restart_to_update", "Restart to Update", false},
                     {"quit", "Quit Mavu", true}};
        tray.tooltip = "Mavu Recorder";
        (void)t.shell.create_tray(std::move(tray));
        // update-ready events go to on_update_ready, which is how an installed update reaches the
        // tray.
        t.shell.listen("update-ready", [this](const std::string& p) { on_update_ready(t.app, p); });
    }

    std::vector<std::string> run() {
        // Logs are shared, so only lines added during this call are returned: 3 lines before and 5
        // after returns the last 2.
        std::size_t before = get_logs().size();
        // Runs synchronously with the default fetch and this fixture's executable path.
        check_and_download(t.app, {updater::default_options().fetch, executable});
        auto logs = get_logs();
        return {logs.begin() + static_cast<std::ptrdiff_t>(before), logs.end()};
    }

    bool tray_unchanged() {
        // Also requires that no event was emitted at all.
        return t.shell.menu_items()["restart_to_update"] ==
                   std::pair<bool, std::string>{false, "Restart to Update"} &&
               t.shell.tooltip() == "Mavu Recorder" && t.shell.emitted().empty();
    }

    // Only the executable itself is in its folder: no update file was left beside it.
    bool nothing_installed() {
        // A count of 1 means the folder holds only the executable.
        return read_file(executable) == OLD_BUILD &&
               std::distance(fs::directory_iterator(install_dir), fs::directory_iterator()) == 1;
    }

    // Members are built in this order, so t exists before install_dir reads t.dir, and feed and
    // key exist before the constructor body uses them.
    TestApp t;
    FeedServer feed;
    Signer key;
    fs::path install_dir = t.dir.path() / "opt" / "bin";
    fs::path executable = install_dir / "mavu-recorder";
};

} // namespace

TEST(UpdateCheck, NoUpdateLogsUpToDateAndLeavesTheTray) {
    UpdateFixture f;
    // With no offer the feed answers 204, giving a single up-to-date line.
    EXPECT_EQ(f.run(), std::vector<std::string>{"[Mavu] App is up to date"});
    EXPECT_TRUE(f.tray_unchanged());
    EXPECT_TRUE(f.nothing_installed());
}

TEST(UpdateCheck, SignedUpdateIsInstalledByRenameAndAnnounced) {
    UpdateFixture f;
    f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, "timestamp:1700000000 version:1.2.0"), NEW_BUILD);
    // The program runs from the old file while the update is installed.
    UniqueFd running(::open(f.executable.c_str(), O_RDONLY | O_CLOEXEC));

    // All three lines come from the one run, in this order.
    EXPECT_EQ(f.run(), (std::vector<std::string>{
                           "[Mavu] Update available: v1.2.0 — downloading in background...",
                           "[Mavu] Update v1.2.0 ready — waiting for restart",
                           "[Mavu] Update v1.2.0 downloaded — enabling restart item"}));

    EXPECT_EQ(f.t.shell.emitted(),
              (std::vector<std::pair<std::string, nlohmann::json>>{{"update-ready", "1.2.0"}}));
    EXPECT_EQ(f.t.shell.menu_items()["restart_to_update"],
              (std::pair<bool, std::string>{true, "Restart to Update (v1.2.0)"}));
    EXPECT_EQ(f.t.shell.tooltip(), "Mavu — v1.2.0 ready to install");

    EXPECT_EQ(read_file(f.executable), NEW_BUILD);
    // The replacing file keeps the old mode 0755.
    EXPECT_EQ(fs::status(f.executable).permissions(), fs::perms(0755));
    // One entry means the temporary download was renamed into place and nothing else was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.install_dir), fs::directory_iterator()), 1);
    // The old file was replaced, never written over.
    EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(running.get())), OLD_BUILD);
}

// An install that crashed leaves its temporary file beside the executable, with its lock
// gone; one that is still being written holds its lock. The next install removes only the
// first.
TEST(UpdateCheck, InstallRemovesOnlyLeftoversWhoseLockIsFree) {
    UpdateFixture f;
    // Leftovers are named as a dot, the executable's name, ".update-" and a suffix.
    const fs::path crashed = f.install_dir / ".mavu-recorder.update-Ab12Cd";
    const fs::path in_progress = f.install_dir / ".mavu-recorder.update-Zz99Yy";
    std::ofstream(crashed) << "half an update";
    std::ofstream(in_progress) << "an update being written";
    // An flock lock belongs to this open file description, so it stays held until writer closes at
    // the end of the test.
    UniqueFd writer(::open(in_progress.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

    f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, "timestamp:1700000000 version:1.2.0"), NEW_BUILD);
    // The log lines are not checked here; only the files are.
    f.run();
    EXPECT_EQ(read_file(f.executable), NEW_BUILD);
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_TRUE(fs::exists(in_progress));
}

// A package's executable belongs to root, in a folder only root may write: the update is left
// to the package, with a line that says so, and nothing is downloaded or written.
TEST(UpdateCheck, AnExecutableThisUserCannotReplaceIsLeftToItsPackage) {
    UpdateFixture f;
    f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, "timestamp:1700000000 version:1.2.0"), NEW_BUILD);
    std::string reason;
    // Root may write any folder, so as root the executable is given to another uid; otherwise the
    // folder is made read-only.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(f.executable.c_str(), 65534, 65534), 0);
        reason = f.executable.string() + " belongs to another user";
    } else {
        fs::permissions(f.install_dir, fs::perms(0555));
        reason = "this user cannot write " + f.install_dir.string();
    }

    auto lines = f.run();
    // Restored before any check so the folder's entries can be deleted when the fixture is torn
    // down.
    fs::permissions(f.install_dir, fs::perms(0755));

    EXPECT_EQ(lines,
              std::vector<std::string>{"ERR: [Mavu] Update v1.2.0 cannot be installed: " + reason +
                                       "; a packaged install is updated through its "
                                       "package"});
    EXPECT_TRUE(f.nothing_installed());
    EXPECT_TRUE(f.tray_unchanged());
    // The refusal comes before any download.
    EXPECT_EQ(f.feed.downloads(), 0);
}

// Every way an update can fail leaves the installed program and the tray as they were.
TEST(UpdateCheck, FailuresInstallNothing) {
    struct Case {
        const char* name;
        std::function<void(UpdateFixture&)> arrange;
        std::vector<std::string> lines; // a trailing '*' matches any rest of the line
    };
    const std::string trusted = "timestamp:1700000000 version:1.2.0";
    const std::string available = "[Mavu] Update available: v1.2.0 — downloading in background...";
    // Failures found after the feed names a newer version log the available line first, then the
    // download error.
    auto refused = [&](std::string error) {
        return std::vector<std::string>{available, "ERR: [Mavu] Update download failed: " + error};
    };
    const std::vector<Case> cases = {
        {"tampered file",
         [&](UpdateFixture& f) {
             f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, trusted), NEW_BUILD + "rm -rf ~\n");
         },
         refused("the file's signature does not match")},
        {"tampered trusted comment",
         [&](UpdateFixture& f) {
             std::string sig = f.key.sign(NEW_BUILD, trusted);
             // "timestamp:1700000000" is 20 characters, replaced by another 20, so only the
             // trusted comment changes and its signature no longer matches.
             sig.replace(sig.find("timestamp:1700000000"), 20, "timestamp:1800000000");
             f.feed.offer("1.2.0", sig, NEW_BUILD);
         },
         refused("the trusted comment's signature does not match")},
        {"another key",
         [&](UpdateFixture& f) {
             // A fresh signer has a different random key id as well as a different key.
             f.feed.offer("1.2.0", Signer().sign(NEW_BUILD, trusted), NEW_BUILD);
         },
         refused("the signature was made with another key*")},
        {"another key under the configured key id",
         [&](UpdateFixture& f) {
             Signer other;
             // With the configured id copied, the id check passes and the failure moves to the
             // file signature.
             std::copy(std::begin(f.key.key_id), std::end(f.key.key_id), other.key_id);
             f.feed.offer("1.2.0", other.sign(NEW_BUILD, trusted), NEW_BUILD);
         },
         refused("the file's signature does not match")},
        {"legacy signature",
         [&](UpdateFixture& f) {
             f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, trusted, true), NEW_BUILD);
         },
         refused("legacy signatures of the unhashed file are not accepted")},
        {"malformed key",
         [&](UpdateFixture& f) {
             f.t.config.update_pubkey = "RWQ-not-a-key";
             f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, trusted), NEW_BUILD);
         },
         refused("the update public key is not a minisign public key")},
        {"signed for another version",
         [&](UpdateFixture& f) {
             // The signature is valid, but its trusted comment names a version other than the
             // offered one.
             f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, "version:1.1.0"), NEW_BUILD);
         },
         refused("the file is signed as version 1.1.0, not 1.2.0")},
        {"an old signed release offered as new",
         [&](UpdateFixture& f) {
             // A genuine signature whose trusted comment carries no version cannot be reused for a
             // newer offer.
             f.feed.offer("1.2.0", f.key.sign(NEW_BUILD, "timestamp:1600000000 file:old"),
                          NEW_BUILD);
         },
         refused("the signature's trusted comment names no version")},
        {"signature that is not minisign",
         [&](UpdateFixture& f) { f.feed.offer("1.2.0", "c2lnbmF0dXJl", NEW_BUILD); },
         refused("the signature is not a minisign signature")},
        {"no network",
         [](UpdateFixture& f) {
             // The connection failure's text is not fixed, so only the prefix is matched.
             f.t.config.update_endpoint = "http://127.0.0.1:1/api/desktop/update/{{target}}";
         },
         {"ERR: [Mavu] Update check failed: *"}},
        {"feed error status",
         [](UpdateFixture& f) { f.feed.feed_status = 500; },
         {"ERR: [Mavu] Update check failed: the update feed answered HTTP 500"}},
        {"reply without a signature",
         [](UpdateFixture& f) {
             f.feed.offer("1.2.0", "", NEW_BUILD);
             // Overwrites the body offer built, leaving out the signature member.
             f.feed.feed_body = R"({"version":"1.2.0","url":"http://127.0.0.1:1/x"})";
         },
         {"ERR: [Mavu] Update check failed: the update feed's reply has no text member "
          "`signature`"}},
        {"offered version not newer",
         [](UpdateFixture& f) {
             // An offer equal to the running version is not newer, so nothing is fetched.
             f.feed.offer("0.1.0", f.key.sign(NEW_BUILD, "version:0.1.0"), NEW_BUILD);
         },
         {"[Mavu] App is up to date"}},
        {"running version not semantic",
         [](UpdateFixture& f) { f.t.config.app_version = "dev"; },
         {"ERR: [Mavu] Updater init error: the app version dev is not a semantic version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so servers, folders and tray never carry over between cases.
        UpdateFixture f;
        c.arrange(f);

        auto lines = f.run();

        // ASSERT stops the case before the loop below could index past the shorter vector.
        ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& want = c.lines[i];
            // Only a trailing '*' acts as a wildcard; the line must start with the text before it.
            if (want.ends_with('*'))
                EXPECT_TRUE(lines[i].starts_with(want.substr(0, want.size() - 1))) << lines[i];
            else
                EXPECT_EQ(lines[i], want);
        }
        EXPECT_TRUE(f.nothing_installed());
        EXPECT_TRUE(f.tray_unchanged());
    }
}

TEST(UpdateVersion, SemanticOrder) {
    // Each entry must sort below the next: numbers compare numerically (0.9.9 < 0.10.0), a
    // prerelease is below its release, numeric identifiers are below alphanumeric ones, and beta.2
    // < beta.11.
    const std::vector<std::string> ascending = {"0.1.0",       "0.9.9",         "0.10.0",
                                                "1.2.0-alpha", "1.2.0-alpha.1", "1.2.0-alpha.beta",
                                                "1.2.0-beta",  "1.2.0-beta.2",  "1.2.0-beta.11",
                                                "1.2.0-rc.1",  "1.2.0",         "1.10.0",
                                                "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        auto a = updater::parse_version(ascending[i]), b = updater::parse_version(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
    }
    // Build metadata after '+' is ignored when comparing.
    EXPECT_EQ(*updater::parse_version("1.2.0+build.5"), *updater::parse_version("1.2.0"));
    // Rejected: too few or too many parts, a leading zero, an empty prerelease, a leading-zero
    // numeric prerelease, letters, empty input and an empty part.
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c", "", "1..3"})
        EXPECT_FALSE(updater::parse_version(bad).has_value()) << bad;
}

// Keys and signatures made by the minisign tool itself, as a release is signed.
TEST(UpdateSignature, AcceptsWhatTheMinisignToolSigns) {
    ScopedTempDir dir;
    fs::path pub = dir.path() / "mavu.pub", sec = dir.path() / "mavu.key";
    fs::path file = dir.path() / "mavu-recorder";
    std::ofstream(file, std::ios::binary) << NEW_BUILD;
    auto keys = run_process({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    // The external minisign tool is required; the test is skipped when it cannot be started.
    if (!keys) GTEST_SKIP() << "minisign is not installed";
    ASSERT_TRUE(keys->success()) << keys->stderr_bytes;

    const std::string pub_text = read_file(pub);
    // The key is on the second line of the public key file, after its untrusted comment line.
    auto key_line = split_n(pub_text, '\n');
    ASSERT_GE(key_line.size(), 2u);
    auto key = updater::parse_public_key(key_line[1]);
    ASSERT_TRUE(key.has_value()) << key.error();

    auto sign = [&](std::vector<std::string> extra) {
        // Every signature carries the trusted comment version:1.2.0, which verify_signature
        // returns on success; extra arguments are appended.
        std::vector<std::string> argv = {"minisign", "-S",          "-s", sec.string(),
                                         "-m",       file.string(), "-t", "version:1.2.0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto signed_run = run_process(argv);
        EXPECT_TRUE(signed_run && signed_run->success());
        return read_file(file.string() + ".minisig");
    };
    std::string signature = sign({});
    EXPECT_EQ(updater::verify_signature(*key, NEW_BUILD, signature), "version:1.2.0");
    // Feeds may carry the file base64-encoded on one line.
    EXPECT_EQ(updater::verify_signature(*key, NEW_BUILD, base64(signature)), "version:1.2.0");
    // A single extra byte in the file fails verification.
    EXPECT_FALSE(updater::verify_signature(*key, NEW_BUILD + "x", signature).has_value());

    // The tool's -l option makes a legacy signature of the unhashed file, which is refused even
    // when valid.
    auto legacy = updater::verify_signature(*key, NEW_BUILD, sign({"-l"}));
    ASSERT_FALSE(legacy.has_value());
    EXPECT_EQ(legacy.error(), "legacy signatures of the unhashed file are not accepted");
}
