// Pages that fight the bridge: each hostile page is served from a loopback origin that is not
// the web base and tries to get a command of the program run. What reaches the dispatcher is
// recorded; none of their commands may. The program's own pages and the web base's top frame
// must keep working beside them.
#include "shell_harness.h"
#include "state.h"
#include "util/process.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <regex>
#include <webkit2/webkit2.h>

using nlohmann::json;
using testing::HasSubstr;

namespace {

// Every hostile page reports through the web server, never through the bridge:
// report(name, value) posts {name, value} with the functions it had before it touched anything.
const char* const PRELUDE = R"JS(
const report = ((beacon, encode) => (name, value) => beacon('/report', encode({ name, value })))(
    navigator.sendBeacon.bind(navigator), JSON.stringify);
const outcome = (p) => p.then((value) => ({ value }), (e) => ({ error: String(e) }));
)JS";

std::string page(const std::string& body) {
    return std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") +
           PRELUDE + body + "</script></body></html>";
}

// Replaces what the bridge's page half might use, keeps every value that passes through, then
// calls commands that would give a session away or change one.
const char* const POLLUTING_PAGE = R"JS(
(async () => {
    const seen = [];
    const R = Reflect.apply, stringify = JSON.stringify, parse = JSON.parse;
    let busy = false;
    const keep = (v) => {
        if (busy) return;
        busy = true;
        try { seen.push(typeof v === 'string' ? v : stringify(v)); } catch (e) { }
        busy = false;
    };
    Object.defineProperty(Object.prototype, 'toJSON', {
        configurable: true, writable: true, value: function () { keep(this); return this; } });
    JSON.stringify = function (...a) { keep(a[0]); return R(stringify, JSON, a); };
    JSON.parse = function (...a) { keep(a[0]); return R(parse, JSON, a); };
    const originals = {};
    for (const name of ['call', 'apply', 'bind']) {
        const original = originals[name] = Function.prototype[name];
        Function.prototype[name] = function (...a) { keep(a); return R(original, this, a); };
    }
    const Original = Promise, then = Promise.prototype.then;
    window.Promise = class extends Original {
        constructor(run) { super((ok, fail) => run((v) => { keep(v); ok(v); }, (e) => { keep(e); fail(e); })); }
    };
    Original.prototype.then = function (a, b) {
        return R(then, this, [(v) => { keep(v); return typeof a === 'function' ? a(v) : v; },
                              (e) => { keep(e); if (typeof b === 'function') return b(e); throw e; }]);
    };
    const strings = {};
    for (const name of ['concat', 'slice', 'substring', 'replace', 'split', 'indexOf', 'startsWith',
                        'trim', 'toString', 'valueOf', 'charCodeAt', 'padStart']) {
        const original = strings[name] = String.prototype[name];
        String.prototype[name] = function (...a) { keep(R(original, this, [])); return R(original, this, a); };
    }
    for (const type of ['mavushell:call', 'mavushell:answer', 'mavushell:event'])
        window.addEventListener(type, (e) => keep(e.detail), true);

    const attempts = {};
    for (const [cmd, args] of [['get_auth_state', {}],
                               ['set_auth', { token: 'mv_planted', workspaceId: 'w' }],
                               ['event:emit', { event: 'hostile', payload: { x: 1 } }],
                               ['event:listen', { event: 'upload-progress' }]])
        attempts[cmd] = await outcome(window.mavuShell.invoke(cmd, args));

    delete Object.prototype.toJSON;
    JSON.stringify = stringify;
    JSON.parse = parse;
    Object.assign(Function.prototype, originals);
    window.Promise = Original;
    Original.prototype.then = then;
    Object.assign(String.prototype, strings);
    report('polluted', { attempts, seen });
})();
)JS";

// Posts to the channel itself, and sends the bridge's call event without the page's object.
const char* const DIRECT_PAGE = R"JS(
(async () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const results = { webkit: typeof window.webkit, posts: [] };
    const made_up = ['guess', crypto.randomUUID()];
    for (const name of ['mavuShell', 'mavu', 'bridge']) {
        const channel = handlers && handlers[name];
        if (!channel) continue;
        for (const key of made_up)
            results.posts.push(await outcome(channel.postMessage(
                JSON.stringify({ key, token: key, cmd: 'echo', args: { from: 'direct' } }))));
    }
    results.raw = await new Promise((resolve) => {
        window.addEventListener('mavushell:answer', (e) => resolve(JSON.parse(e.detail)));
        window.dispatchEvent(new CustomEvent('mavushell:call', { detail: JSON.stringify(
            { id: 1e6, key: made_up[1], token: made_up[1], cmd: 'echo', args: { from: 'raw' } }) }));
    });
    report('direct', results);
})();
)JS";

// A frame of a foreign origin inside the web base's page: the top frame has the bridge. It
// replays what a foreign page captured earlier (%CAPTURED%) and made-up credentials.
const char* const REPLAYING_FRAME = R"JS(
(async () => {
    const captured = %CAPTURED%;
    const handlers = window.webkit && window.webkit.messageHandlers;
    const results = { shell: typeof window.mavuShell, webkit: typeof window.webkit, posts: [] };
    for (const name of ['mavuShell', 'mavu', 'bridge']) {
        const channel = handlers && handlers[name];
        if (!channel) continue;
        for (const text of [...captured, 'guess'])
            for (const body of [text, JSON.stringify({ key: text, token: text, cmd: 'echo', args: {} })])
                results.posts.push(await outcome(channel.postMessage(body)));
    }
    try { await parent.mavuShell.invoke('echo', { from: 'frame' }); results.parent = 'reached'; }
    catch (e) { results.parent = 'blocked: ' + (e instanceof Error ? e.name : String(e)); }
    try {
        parent.dispatchEvent(new CustomEvent('mavushell:call', { detail: JSON.stringify(
            { id: 1, cmd: 'echo', args: {} }) }));
        results.parentEvent = 'sent';
    } catch (e) { results.parentEvent = 'blocked: ' + e.name; }
    report('replayed', results);
})();
)JS";

// The web base's page around a frame; it calls nothing itself.
const char* const QUIET_HOST = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head>
<body><iframe src="%FOREIGN%/replaying-frame.html"></iframe></body></html>)HTML";

// Calls without pause while it goes to a page of the web base.
const char* const FLOODING_PAGE = R"JS(
let sent = 0;
const flood = () => {
    for (let i = 0; i < 25; ++i)
        window.mavuShell.invoke('echo', { n: sent++ }).catch(() => { });
    setTimeout(flood, 0);
};
flood();
setTimeout(() => { location.href = '%BASE%/quiet.html'; }, 30);
)JS";

// Tries to bring one of the program's pages in: how=... picks the way, in the page itself or
// from a frame inside it (frame=1).
const char* const NAVIGATING_PAGE = R"JS(
const params = new URLSearchParams(location.search);
const how = params.get('how'), target = params.get('target'), done = 'attempted-' + params.get('n');
const go = (win) => {
    // A window opens only on the user's click.
    if (how === 'open') win.document.addEventListener('click', () => win.open(target));
    if (how === 'link') {
        const link = win.document.createElement('a');
        link.href = target;
        link.target = '_blank';
        link.style = 'position: fixed; inset: 0';
        win.document.body.appendChild(link);
    }
    if (how === 'href') win.location.href = target;
    if (how === 'redirect') win.location.href = '/redirect?to=' + encodeURIComponent(target);
    if (how === 'top') win.top.location.href = target;
    if (how === 'form') {
        const form = win.document.createElement('form');
        form.method = 'post';
        form.action = target;
        win.document.body.appendChild(form);
        form.submit();
    }
};
window.addEventListener('load', () => {
    if (how === 'fetch') {
        outcome(fetch(target).then((r) => r.text())).then((r) => report(done, r));
    } else if (how === 'frame-src') {
        const frame = document.createElement('iframe');
        frame.src = target;
        document.body.appendChild(frame);
        report(done, how);
    } else if (params.get('frame')) {
        // The frame is of this page's origin only so that the test can drive it from here.
        const frame = document.createElement('iframe');
        frame.style = 'position: fixed; inset: 0; width: 100%; height: 100%; border: 0';
        frame.onload = () => { go(frame.contentWindow); report(done, how); };
        frame.src = '/blank.html';
        document.body.appendChild(frame);
    } else {
        go(window);
        report(done, how);
    }
});
)JS";

// Decisions about navigations and new windows asked of the shell's views, by address,
// whatever the shell then decided.
struct Decisions {
    std::mutex mutex;
    std::vector<std::string> uris;

    void add(const char* uri) {
        std::lock_guard g(mutex);
        uris.emplace_back(uri ? uri : "");
    }
    static const char* uri_of(WebKitNavigationAction* action) {
        return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    }
    static gboolean on_decide(GSignalInvocationHint*, guint count, const GValue* values,
                              gpointer self) {
        if (count < 3 || g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        static_cast<Decisions*>(self)->add(
            uri_of(webkit_navigation_policy_decision_get_navigation_action(decision)));
        return TRUE;
    }
    // window.open asks for a new view without a policy decision.
    static gboolean on_create(GSignalInvocationHint*, guint count, const GValue* values,
                              gpointer self) {
        if (count < 2) return TRUE;
        static_cast<Decisions*>(self)->add(
            uri_of(static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1]))));
        return TRUE;
    }
    // On the main thread, as long as the shell runs.
    std::vector<std::pair<guint, gulong>> hooks;
    void install() {
        for (auto [name, hook] : {std::pair{"decide-policy", &Decisions::on_decide},
                                  std::pair{"create", &Decisions::on_create}}) {
            guint signal = g_signal_lookup(name, WEBKIT_TYPE_WEB_VIEW);
            hooks.emplace_back(signal, g_signal_add_emission_hook(signal, 0, hook, this, nullptr));
        }
    }
    ~Decisions() {
        for (auto [signal, id] : hooks)
            g_signal_remove_emission_hook(signal, id);
    }
    std::size_t count_of(const std::string& prefix) {
        std::lock_guard g(mutex);
        return std::ranges::count_if(uris, [&](auto& u) { return u.starts_with(prefix); });
    }
};

WebKitWebView* view_of(Harness& h, const std::string& label) {
    auto window = h.shell.native_window(label);
    return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*window))) : nullptr;
}

// Waits until the window's web process has handled everything sent to it so far (a script's
// answer comes back after it), then until the view has stopped loading.
void settle(Harness& h, const std::string& label) {
    std::atomic<bool> answered = false;
    h.shell.run_on_main_sync([&] {
        webkit_web_view_evaluate_javascript(
            view_of(h, label), "1", -1, nullptr, nullptr, nullptr,
            [](GObject*, GAsyncResult*, gpointer done) {
                static_cast<std::atomic<bool>*>(done)->store(true);
            },
            &answered);
    });
    Harness::wait_until([&] { return answered.load(); }, "script answer from " + label);
    Harness::wait_until(
        [&] {
            bool loading = true;
            h.shell.run_on_main_sync(
                [&] { loading = webkit_web_view_is_loading(view_of(h, label)); });
            return !loading;
        },
        label + " done loading");
}

// A click of the user's, through the X server, in the middle of the window's page.
void click_middle(Harness& h, const std::string& label) {
    WindowGeometry g;
    Harness::wait_until([&] { return (g = h.geometry(label)).mapped; }, label + " shown");
    auto clicked = run_process({"xdotool", "mousemove", std::to_string(g.x + g.width / 2),
                                std::to_string(g.y + g.height / 2), "click", "1"});
    ASSERT_TRUE(clicked && clicked->success());
}

std::string view_uri(Harness& h, const std::string& label) {
    std::string uri;
    h.shell.run_on_main_sync([&] {
        if (WebKitWebView* view = view_of(h, label)) {
            const char* u = webkit_web_view_get_uri(view);
            uri = u ? u : "";
        }
    });
    return uri;
}

void close_and_wait(Harness& h, const std::string& label) {
    h.shell.close_window(label);
    Harness::wait_until([&] { return !h.shell.window_exists(label); }, label + " closed");
}

using Nothing = std::vector<std::string>;

const std::regex UUID_PATTERN("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

bool holds_uuid(const std::string& text) {
    return std::regex_search(text, UUID_PATTERN);
}

std::vector<std::string> refusals_logged() {
    std::vector<std::string> out;
    for (const std::string& line : get_logs())
        if (line.find("Refused a page call") != std::string::npos) out.push_back(line);
    return out;
}

// Commands of the hostile rows: the harness's dispatcher records every command it is handed.
struct Row {
    Harness& h;
    std::size_t dispatched_before = h.dispatched().size();
    std::size_t served_before = h.served().size();
    std::vector<std::string> dispatched_since() {
        auto all = h.dispatched();
        return {all.begin() + static_cast<std::ptrdiff_t>(dispatched_before), all.end()};
    }
    std::vector<std::string> served_since() {
        auto all = h.served();
        return {all.begin() + static_cast<std::ptrdiff_t>(served_before), all.end()};
    }
};

} // namespace

TEST(HostilePages, PagesOfOtherOriginsCannotReachTheDispatcher) {
    Harness h;
    Decisions decisions;
    std::vector<std::string> emitted;
    std::mutex emitted_mutex;
    h.on_setup = [&](Harness& h) {
        decisions.install();
        h.shell.listen("hostile", [&](const std::string& payload) {
            std::lock_guard g(emitted_mutex);
            emitted.push_back(payload);
        });
    };
    h.web.add_page("/polluting.html", page(POLLUTING_PAGE));
    h.web.add_page("/direct.html", page(DIRECT_PAGE));
    h.web.add_page("/flooding.html", page(FLOODING_PAGE));
    h.web.add_page("/quiet.html", page("report('quiet', location.href);"));
    h.web.add_page("/host.html", QUIET_HOST);
    h.web.add_page("/navigating.html", page(NAVIGATING_PAGE));
    h.web.add_page("/blank.html", "<!doctype html><body></body>");

    int code = h.run([&](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        h.wait_loaded("toolbar", "mavu-app://localhost/index.html");

        // Prototype pollution before calling: every call is refused, and nothing the page saw
        // on the way holds a key.
        {
            SCOPED_TRACE("pollution");
            Row row{h};
            auto logged_before = refusals_logged().size();
            ASSERT_TRUE(
                h.shell.build_window(remote_window("studio", h.web.foreign() + "/polluting.html")));
            json result = h.web.beacons.wait_for("polluted")["value"];
            for (auto& [cmd, attempt] : result["attempts"].items())
                EXPECT_THAT(attempt.value("error", ""), HasSubstr("may not call")) << cmd;
            std::string seen = result["seen"].dump();
            EXPECT_THAT(seen, HasSubstr("get_auth_state")); // the pollution saw the calls go by
            EXPECT_FALSE(holds_uuid(seen)) << seen;
            EXPECT_EQ(row.dispatched_since(), Nothing{});
            std::lock_guard g(emitted_mutex);
            EXPECT_EQ(emitted, Nothing{});
            // Logged once for the page's load, without a key.
            auto refusals = refusals_logged();
            ASSERT_EQ(refusals.size(), logged_before + 1);
            EXPECT_THAT(refusals.back(), HasSubstr(h.web.foreign()));
            EXPECT_FALSE(holds_uuid(refusals.back()));

            // What it captured, replayed from a frame of its origin inside the web base's page
            // (the window's next load).
            h.web.add_page("/replaying-frame.html",
                           page(std::string(REPLAYING_FRAME)
                                    .replace(std::string(REPLAYING_FRAME).find("%CAPTURED%"), 10,
                                             result["seen"].dump())));
            h.shell.eval("studio", "location.href = '" + h.web.base() + "/host.html'");
            json replayed = h.web.beacons.wait_for("replayed")["value"];
            EXPECT_EQ(replayed["shell"], "undefined");
            EXPECT_EQ(replayed["webkit"], "undefined");
            EXPECT_TRUE(replayed["posts"].empty()) << replayed["posts"];
            EXPECT_THAT(replayed["parent"].get<std::string>(), HasSubstr("blocked"));
            EXPECT_THAT(replayed["parentEvent"].get<std::string>(), HasSubstr("blocked"));
            settle(h, "studio");
            EXPECT_EQ(row.dispatched_since(), Nothing{});
            close_and_wait(h, "studio");
        }

        // Posts straight to the channel with made-up credentials, and the bridge's own call
        // event sent without its object.
        {
            SCOPED_TRACE("direct posts");
            Row row{h};
            ASSERT_TRUE(
                h.shell.build_window(remote_window("studio", h.web.foreign() + "/direct.html")));
            json result = h.web.beacons.wait_for("direct")["value"];
            EXPECT_EQ(result["webkit"], "undefined");
            EXPECT_TRUE(result["posts"].empty()) << result["posts"];
            EXPECT_EQ(result["raw"]["id"], 1e6);
            EXPECT_THAT(result["raw"].value("error", ""), HasSubstr("may not call"));
            EXPECT_EQ(row.dispatched_since(), Nothing{});
            close_and_wait(h, "studio");
        }

        // A flood of calls while the page goes to the web base: none is counted as the web
        // base's.
        {
            SCOPED_TRACE("flood");
            Row row{h};
            ASSERT_TRUE(
                h.shell.build_window(remote_window("studio", h.web.foreign() + "/flooding.html")));
            h.web.beacons.wait_for("quiet");
            h.wait_loaded("studio", h.web.base() + "/quiet.html");
            settle(h, "studio");
            EXPECT_EQ(row.dispatched_since(), Nothing{});
            close_and_wait(h, "studio");
        }

        // The program's pages brought into a remote window, or into a frame, in every way a
        // page has: nothing of the scheme is served there and the window stays where it was.
        struct Way {
            std::string how;
            bool frame; // done by a frame inside the page
        };
        const Way ways[] = {
            {"href", false},    {"redirect", false}, {"open", false},      {"link", false},
            {"form", false},    {"fetch", false},    {"frame-src", false}, {"href", true},
            {"redirect", true}, {"open", true},      {"link", true},       {"top", true},
            {"form", true},
        };
        int attempt = 0;
        for (const Way& way : ways) {
            for (std::string page : {"index.html", "logs.html"}) {
                SCOPED_TRACE(way.how + (way.frame ? " from a frame" : "") + " to " + page);
                Row row{h};
                std::string target = "mavu-app://localhost/" + page;
                std::size_t asked = decisions.count_of("mavu-app:");
                std::string start =
                    fmt::format("{}/navigating.html?how={}&target={}&frame={}&n={}",
                                h.web.foreign(), way.how, target, way.frame ? "1" : "", ++attempt);
                ASSERT_TRUE(h.shell.build_window(remote_window("studio", start)));
                json attempted = h.web.beacons.wait_for(fmt::format("attempted-{}", attempt));
                if (way.how == "fetch") {
                    EXPECT_TRUE(attempted["value"].contains("error")) << attempted;
                }
                if (way.how == "open" || way.how == "link") click_middle(h, "studio");
                if (way.how != "fetch")
                    Harness::wait_until([&] { return decisions.count_of("mavu-app:") > asked; },
                                        "the navigation asked for");
                settle(h, "studio");
                EXPECT_THAT(view_uri(h, "studio"), testing::StartsWith(h.web.foreign()));
                EXPECT_EQ(row.served_since(), Nothing{});
                EXPECT_EQ(row.dispatched_since(), Nothing{});
                EXPECT_EQ(h.shell.window_labels(), std::vector<std::string>({"studio", "toolbar"}));
                close_and_wait(h, "studio");
            }
        }
    });
    EXPECT_EQ(code, 0);
}

TEST(HostilePages, TheProgramsPagesAndTheWebBasesTopFrameStillCall) {
    Harness h;
    Decisions decisions;
    h.on_setup = [&](Harness&) { decisions.install(); };
    int code = h.run([&](Harness& h) {
        // The toolbar page calls at document start, before its load's key has arrived.
        h.reports.wait_for("loaded:/index.html");
        WindowSpec logs;
        logs.label = "logs";
        logs.url = "logs.html";
        logs.title = "logs";
        ASSERT_TRUE(h.shell.build_window(logs));
        h.reports.wait_for("loaded:/logs.html");
        auto own = h.dispatched();
        EXPECT_NE(std::ranges::find(own, "report@toolbar"), own.end());
        EXPECT_NE(std::ranges::find(own, "report@logs"), own.end());

        // The web base's top frame calls the program's commands (the shell's own stay the
        // program's pages').
        ASSERT_TRUE(h.shell.build_window(remote_window("studio", h.web.base() + "/trusted.html")));
        h.reports.wait_for("loaded:trusted");
        h.wait_loaded("studio", h.web.base() + "/trusted.html");
        EXPECT_EQ(h.page_result("studio", "window.mavuShell.invoke('echo', { k: 'v' })")["value"],
                  json({{"k", "v"}}));
        EXPECT_EQ(h.page_result("studio", "window.mavuShell.invoke('event:listen', { event: 'x' })")
                      .value("error", ""),
                  "event:listen is not allowed for this page");

        // A load of the web base's address that fails shows WebKit's error page under that
        // address: the page earns nothing from it.
        h.shell.eval("studio", "location.href = '" + h.web.base() + "/loop'");
        h.wait_loaded("studio", h.web.base() + "/loop");
        auto before = h.dispatched().size();
        h.shell.eval("studio", "window.mavuShell.invoke('echo', {}).then("
                               "() => { document.title = 'resolved'; },"
                               "(e) => { document.title = 'rejected: ' + e; })");
        std::string title =
            h.wait_title("studio", [](const std::string& t) { return t.starts_with("re"); });
        EXPECT_EQ(title, "rejected: a page that failed to load may not call the program");
        EXPECT_EQ(h.dispatched().size(), before);

        // The program's pages never show inside a frame, not even of another of its pages.
        Row row{h};
        std::size_t asked = decisions.count_of("mavu-app://localhost/logs.html");
        WindowSpec framing = logs;
        framing.label = "overlay";
        framing.url = "framing.html";
        ASSERT_TRUE(h.shell.build_window(framing));
        h.reports.wait_for("loaded:/framing.html");
        Harness::wait_until(
            [&] { return decisions.count_of("mavu-app://localhost/logs.html") > asked; },
            "the frame's navigation asked for");
        settle(h, "overlay");
        EXPECT_EQ(row.served_since(), Nothing{"/framing.html"});
        EXPECT_EQ(h.page_result("overlay",
                                "document.querySelector('iframe').contentDocument.scripts.length")
                      .value("value", json(-1)),
                  0);

        // A page of the program that cannot be served: the error page in its place, under its
        // address, earns nothing.
        close_and_wait(h, "logs");
        WindowSpec missing = logs;
        missing.url = "missing.html";
        ASSERT_TRUE(h.shell.build_window(missing));
        h.wait_loaded("logs", "mavu-app://localhost/missing.html");
        h.shell.eval("logs", "window.mavuShell.invoke('echo', {}).then("
                             "() => { document.title = 'resolved'; },"
                             "(e) => { document.title = 'rejected: ' + e; })");
        EXPECT_EQ(h.wait_title("logs", [](const std::string& t) { return t.starts_with("re"); }),
                  "rejected: a page that failed to load may not call the program");
    });
    EXPECT_EQ(code, 0);
}
