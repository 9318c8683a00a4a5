/*
 * Checks the page files built into the program, the hashes of their scripts, the command grant for
 * page windows, the application context built from a Config, and the thread that builds the
 * context. Assets are compared byte for byte with the files under the source tree's pages folder,
 * and resolve_asset sends any unmatched request to index.html. The death tests check that a
 * failure while building the context, or while starting its thread, ends the process with code 101
 * and a fixed message.
 */
#include "build_config.h"
#include "page_bridge/context.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Comes from build_config.h. The tests read the page files from the source tree, so that path must
// exist where the tests run.
const fs::path SOURCE_DIR = MAVU_SOURCE_DIR;
const fs::path PAGES_DIR = SOURCE_DIR / "pages";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Throws instead of returning empty text, so a missing file cannot compare equal to an empty
    // asset.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// The page file behind a map key ("/css/base.css").
std::string page_bytes(std::string_view key) {
    // Drops the leading slash. std::filesystem's operator/ with an absolute right side would
    // otherwise discard PAGES_DIR. For example, "/css/base.css" reads pages/css/base.css.
    return read_file(PAGES_DIR / key.substr(1));
}

const std::set<std::string> PAGE_KEYS = {
    "/index.html",      "/styles.css",      "/css/base.css",     "/css/toolbar.css",
    "/css/buttons.css", "/css/devices.css", "/css/settings.css", "/css/auth.css",
    "/state.js",        "/settings.js",     "/render.js",        "/icons.js",
    "/recording.js",    "/devices.js",      "/upload.js",        "/auth.js",
    "/app.js",          "/overlay.html",    "/logs.html",
};

} // namespace

// Query and fragment are stripped and percent escapes decoded, including %2F as a slash. "logs"
// with or without a slash or an extension finds logs.html, and matching is case-sensitive.
// Everything else, including "..", bad escapes and bytes that are not UTF-8, falls back to
// index.html. The content type follows the extension of the served key.
TEST(ResolveAsset, LookupRule) {
    struct Case {
        std::string_view request;
        std::string_view served; // key of the page that must come back
        std::string_view content_type;
    };
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"overlay.html?displayId=2&mode=display", "/overlay.html", "text/html"},
        {"/overlay.html?x=1#top", "/overlay.html", "text/html"},
        {"logs", "/logs.html", "text/html"},
        {"/logs", "/logs.html", "text/html"},
        {"/logs/", "/logs.html", "text/html"},
        {"/logs.html/", "/logs.html", "text/html"},
        {"/app.js", "/app.js", "text/javascript"},
        {"/styles.css", "/styles.css", "text/css"},
        {"/css/base.css", "/css/base.css", "text/css"},
        {"/css%2Fdevices.css", "/css/devices.css", "text/css"},
        {"/%6Cogs.html", "/logs.html", "text/html"},
        {"/lo%67s", "/logs.html", "text/html"},
        // Everything that names no page gets the toolbar page.
        {"/missing.js", "/index.html", "text/html"},
        {"/Logs.html", "/index.html", "text/html"},
        {"/logs.html%20", "/index.html", "text/html"},
        {"/css/", "/index.html", "text/html"},
        {"/../pages/logs.html", "/index.html", "text/html"},
        {"/logs%zz", "/index.html", "text/html"},
        {"/%FF%FE", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request));
        const auto asset = resolve_asset(c.request);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->bytes, page_bytes(c.served));
        EXPECT_EQ(asset->content_type, c.content_type);
    }
}

// Checks both directions: the files on disk equal PAGE_KEYS, the map's keys equal PAGE_KEYS, and
// each key resolves to its own file.
TEST(AssetMap, HoldsEveryPageFileExactlyAsOnDisk) {
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(PAGES_DIR))
        if (entry.is_regular_file())
            on_disk.insert("/" + entry.path().lexically_relative(PAGES_DIR).generic_string());
    EXPECT_EQ(on_disk, PAGE_KEYS);

    std::set<std::string> keys;
    for (const Asset& asset : asset_map()) {
        keys.insert(std::string(asset.key));
        // Each key served as itself, byte for byte.
        const auto served = resolve_asset(asset.key);
        ASSERT_TRUE(served.has_value()) << asset.key;
        EXPECT_EQ(served->bytes, page_bytes(asset.key)) << asset.key;
    }
    EXPECT_EQ(keys, PAGE_KEYS);
    EXPECT_EQ(asset_map().size(), 19u);
    EXPECT_TRUE(std::ranges::is_sorted(asset_map(), {}, &Asset::key));
}

TEST(AssetMap, ScriptHashesMatchTheScripts) {
    // sodium_init returns 1 when already initialised and -1 on failure, so any value of 0 or more
    // is fine.
    ASSERT_GE(sodium_init(), 0);
    std::set<std::string> scripts;
    for (const auto& key : PAGE_KEYS)
        if (key.ends_with(".js")) scripts.insert(key);

    std::set<std::string> hashed;
    for (const auto& [key, source] : asset_script_hashes()) {
        SCOPED_TRACE(std::string(key));
        hashed.insert(std::string(key));
        const std::string bytes = page_bytes(key);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size());
        // The length includes the terminating NUL. A 32-byte digest gives 44 padded base64
        // characters plus 1.
        char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        // Each entry is in the Content-Security-Policy source form 'sha256-<base64 digest>' and
        // must match the script's current bytes.
        EXPECT_EQ(source, "'sha256-" + std::string(b64) + "'");
    }
    EXPECT_EQ(hashed, scripts);
    EXPECT_EQ(hashed.size(), 9u);
}

// The group names, their order and their sizes are fixed. The sizes add up to 89
// (7+4+5+22+8+1+1+11+4+26), so a set of 89 names proves that no command appears in two groups.
TEST(PageCapability, GroupsOfTheGrant) {
    const std::vector<std::pair<std::string_view, std::size_t>> expected = {
        {"application", 7}, {"events", 4}, {"images", 5}, {"menus", 22},    {"paths", 8},
        {"resources", 1},   {"open", 1},   {"tray", 11},  {"web views", 4}, {"windows", 26},
    };
    const auto groups = page_capability().groups;
    ASSERT_EQ(groups.size(), expected.size());
    std::set<std::string_view> all;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].name, expected[i].first);
        EXPECT_EQ(groups[i].commands.size(), expected[i].second) << groups[i].name;
        all.insert(groups[i].commands.begin(), groups[i].commands.end());
    }
    EXPECT_EQ(all.size(), 89u); // no name twice
}

// page_command_allowed takes the window label, whether the page is local, and the command name.
// Only local pages in toolbar, overlay and studio are allowed, and labels and names must match
// exactly.
TEST(PageCapability, AccessCheck) {
    std::vector<std::string_view> every_command;
    for (const auto& group : page_capability().groups)
        every_command.insert(every_command.end(), group.commands.begin(), group.commands.end());

    // Local pages of the three windows get every granted command.
    for (std::string_view window : {"toolbar", "overlay", "studio"})
        for (auto command : every_command)
            EXPECT_TRUE(page_command_allowed(window, true, command)) << window << " " << command;
    // The log viewer and the sign-in window get none; neither does any remote page, even in a
    // window of the grant (the service's studio page).
    for (auto command : every_command) {
        EXPECT_FALSE(page_command_allowed("logs", true, command)) << command;
        EXPECT_FALSE(page_command_allowed("auth", true, command)) << command;
        EXPECT_FALSE(page_command_allowed("auth", false, command)) << command;
        EXPECT_FALSE(page_command_allowed("studio", false, command)) << command;
        EXPECT_FALSE(page_command_allowed("toolbar", false, command)) << command;
    }

    EXPECT_TRUE(page_command_allowed("toolbar", true, "event:listen"));
    // Only exact names; nothing of the deep-link or update facilities; unknown labels get nothing.
    EXPECT_FALSE(page_command_allowed("toolbar", true, "Event:listen"));
    EXPECT_FALSE(page_command_allowed("toolbar", true, "event:listen "));
    EXPECT_FALSE(page_command_allowed("toolbar", true, "updater:check"));
    EXPECT_FALSE(page_command_allowed("toolbar", true, "deep-link:get_current"));
    EXPECT_FALSE(page_command_allowed("toolbar", true, "get_app_logs"));
    EXPECT_FALSE(page_command_allowed("Toolbar", true, "event:listen"));
    EXPECT_FALSE(page_command_allowed("", true, "event:listen"));
}

TEST(AppContext, ConfigurationAsTheProgramCarriesIt) {
    const Config config = default_config();
    const AppContext ctx = build_app_context(config);
    const AppConfiguration& c = ctx.config;

    EXPECT_EQ(c.app_name, "Mavu");
    EXPECT_EQ(c.app_version, "0.1.0");
    EXPECT_EQ(c.app_identifier, config.app_identifier);
    EXPECT_FALSE(c.app_identifier.empty());
    EXPECT_FALSE(c.content_security_policy.has_value());
    EXPECT_TRUE(c.local_file_access);
    EXPECT_EQ(c.local_file_scope_allow,
              (std::vector<std::string>{"$TEMP/**", "/var/folders/**", "/tmp/**", "$HOME/**"}));
    EXPECT_TRUE(c.local_file_scope_deny.empty());
    EXPECT_TRUE(c.global_page_api);
    EXPECT_TRUE(c.private_window_api);
    EXPECT_EQ(c.app_icon, "icons/icon.png");
    EXPECT_EQ(c.plugin_settings["deep-link"],
              nlohmann::json::parse(R"({"desktop":{"schemes":["mavu"]}})"));

    ASSERT_EQ(c.startup_windows.size(), 1u);
    const WindowConfig& w = c.startup_windows[0];
    EXPECT_EQ(w.label, "toolbar");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Mavu Recorder");
    // Compared as one array, so a failure shows all four numbers together.
    EXPECT_EQ((std::array{w.x, w.y, w.width, w.height}), (std::array{400.0, 820.0, 580.0, 62.0}));
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focus);

    EXPECT_EQ(ctx.package.name, "Mavu");
    EXPECT_EQ(ctx.package.version, "0.1.0");
    EXPECT_EQ(ctx.package.authors, "Mavu");
    EXPECT_EQ(ctx.package.description,
              "Mavu Screen Recorder — record, upload, and create polished product demos");
    EXPECT_EQ(ctx.package.package_name, "mavu-recorder");

    EXPECT_EQ(ctx.assets.size(), 19u);
    EXPECT_EQ(ctx.script_hashes.size(), 9u);
    ASSERT_NE(ctx.capability, nullptr);
    EXPECT_EQ(ctx.capability, &page_capability());
}

// 512 × 512 pixels at 4 RGBA bytes each is 1,048,576 bytes. The pixels must equal a fresh decode
// of the icon file.
TEST(AppContext, DefaultWindowIconIsTheDecodedApplicationIcon) {
    const AppContext ctx = build_app_context(default_config());
    const Image& icon = ctx.default_window_icon;
    EXPECT_EQ(icon.width, 512u);
    EXPECT_EQ(icon.height, 512u);
    EXPECT_EQ(icon.rgba.size(), 1'048'576u);
    const auto from_disk = decode_png(read_file(SOURCE_DIR / "icons/icon.png"));
    ASSERT_TRUE(from_disk.has_value());
    EXPECT_TRUE(icon.rgba == from_disk->rgba);
}

TEST(AppContext, UpdateSettings) {
    Config config = default_config();
    const std::string endpoint =
        build_app_context(config).config.plugin_settings["updater"]["endpoints"][0];
    EXPECT_EQ(endpoint,
              config.web_base_url + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}");

    // What the updater makes of it for this build.
    std::string filled = endpoint;
    // Replaces the first occurrence of each placeholder, as the updater would fill them for this
    // build.
    for (auto [field, value] :
         {std::pair{"{{target}}", config.update_target}, std::pair{"{{arch}}", config.update_arch},
          std::pair{"{{current_version}}", config.app_version}})
        filled.replace(filled.find(field), std::string_view(field).size(), value);
    EXPECT_EQ(config.update_target, "linux");
    EXPECT_EQ(filled,
              config.web_base_url + "/api/desktop/update/linux/" + config.update_arch + "/0.1.0");

    // The public key is the build's minisign key: an Ed25519 key line of 42 bytes.
    const auto updater = build_app_context(config).config.plugin_settings["updater"];
    EXPECT_EQ(updater["pubkey"], config.update_pubkey);
    unsigned char key[64];
    std::size_t key_len = 0;
    // sodium_base642bin returns 0 on success. The 64-byte buffer is larger than the 42 bytes
    // expected: the 2-byte "Ed" prefix, an 8-byte key id and a 32-byte key.
    ASSERT_EQ(sodium_base642bin(key, sizeof key, config.update_pubkey.data(),
                                config.update_pubkey.size(), nullptr, &key_len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(key_len, 42u);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(key), 2), "Ed");

    // Tests and builds may point the feed elsewhere; the context follows the configuration.
    config.update_endpoint = "http://127.0.0.1:9/feed/{{target}}";
    config.update_pubkey = "RWQ";
    const auto moved = build_app_context(config).config.plugin_settings["updater"];
    // The updater settings hold exactly the endpoint list and the key, both taken directly from
    // the config.
    EXPECT_EQ(moved, nlohmann::json::parse(
                         R"({"endpoints":["http://127.0.0.1:9/feed/{{target}}"],"pubkey":"RWQ"})"));
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    const Config config = default_config();
    std::size_t stack_size = 0;
    std::thread::id builder_thread;
    const AppContext ctx = run_context_builder([&] {
        builder_thread = std::this_thread::get_id();
        pthread_attr_t attr;
        // pthread_getattr_np is a glibc extension. If it fails, stack_size stays 0 and the size
        // check fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack_size);
            pthread_attr_destroy(&attr);
        }
        return build_app_context(config);
    });
    EXPECT_NE(builder_thread, std::this_thread::get_id());
    EXPECT_GE(stack_size, 8u * 1024 * 1024);
    EXPECT_EQ(ctx.config.startup_windows.at(0).label, "toolbar");

    // Building through the convenience entry point must give the same plugin settings and asset
    // count as the explicit builder.
    const AppContext own = build_app_context_on_own_thread(config);
    EXPECT_EQ(own.config.plugin_settings, ctx.config.plugin_settings);
    EXPECT_EQ(own.assets.size(), 19u);
}

TEST(ContextThreadDeathTest, FailureInsideTheBuilderEndsTheProgramWithCode101) {
    // The "threadsafe" style re-runs the test binary in the child process, which is needed because
    // the code under test starts threads. The regex must match the child's whole stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        run_context_builder([]() -> AppContext { throw std::runtime_error("out of luck"); }),
        testing::ExitedWithCode(101),
        "^the generated application context failed during its creation: out of luck\n$");
}

// Caps the address space a little above what the process uses now: room for small allocations
// but not for a thread stack of 8 MiB.
void leave_no_room_for_a_big_stack() {
    // The first field of /proc/self/statm is the process size in pages. The cap adds 2 MiB to it;
    // for example, 50,000 pages of 4,096 bytes gives 204,800,000 + 2,097,152 bytes. Lowering both
    // soft and hard limits means the child cannot raise them again. This runs only inside the
    // death-test child.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + 2 * 1024 * 1024;
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
}

// ".+" stands for the system's error text from the failed thread start.
TEST(ContextThreadDeathTest, ThreadThatCannotStartEndsTheProgramWithCode101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Config config = default_config();
    EXPECT_EXIT(
        {
            leave_no_room_for_a_big_stack();
            build_app_context_on_own_thread(config);
        },
        testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: .+\n$");
}
