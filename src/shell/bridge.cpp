/*
 * Builds the two halves of the page bridge from JavaScript templates by swapping placeholder
 * tokens for the channel name, the event names and the listen commands. It also derives normalised
 * page origins with GLib's URI parser and ranks pages by trust from them. The world script and the
 * page script are injected at document start. key_handover_script then hands the isolated world
 * its key, event_delivery_script pushes events to the page, and parse_bridge_call checks each
 * posted message against the current key. Every text placed inside a single-quoted JavaScript
 * literal goes through escape_single_quotes first.
 */
#include "shell/bridge.h"

#include "c_handle.h"
#include "util/text.h"

#include <cstddef>
#include <fmt/core.h>
#include <glib.h>
#include <string>
#include <string_view>
#include <utility>

using nlohmann::json;

namespace shell {

namespace {

// Lowers ASCII letters only: any other byte, including each byte of a UTF-8 sequence, is kept, so
// non-ASCII hosts are compared byte for byte.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// -1 for any other scheme; page_origin compares it with the parsed port, so an explicit port on
// such a scheme is always kept.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// The DOM events the two halves of the bridge speak over, on the top frame's window. Their
// details are JSON text: a string crosses between script worlds as it is, an object would
// arrive as a copy.
constexpr std::string_view CALL_EVENT = "mavushell:call";     // page → world: {id, cmd, args}
constexpr std::string_view ANSWER_EVENT = "mavushell:answer"; // world → page: {id, value|error}
constexpr std::string_view PAGE_EVENT = "mavushell:event";    // world → page: {event, payload}

// The isolated world's half. Its built-ins are its own, out of the page's reach. A call the
// page sends before the load's key has arrived waits for it: the page may start calling at
// document start, the key comes a few milliseconds after the commit. The channel answers
// with JSON text, which goes to the page unparsed.
constexpr std::string_view WORLD_TEMPLATE = R"JS((() => {
    'use strict';
    const channel = window.webkit.messageHandlers.%CHANNEL%;
    const post = channel.postMessage.bind(channel);
    const dispatch = window.dispatchEvent.bind(window);
    const errorText = (e) => (e instanceof Error ? e.message : String(e));
    let key = null;
    let waiting = [];
    const answer = (text) => dispatch(new CustomEvent('%ANSWER%', { detail: text }));
    const send = ({ id, cmd, args }) =>
        post(JSON.stringify({ key, cmd, args }))
            .then((value) => '{"id":' + id + ',"value":' + value + '}',
                  (e) => JSON.stringify({ id, error: errorText(e) }))
            .then(answer);
    window.addEventListener('%CALL%', (event) => {
        if (typeof event.detail !== 'string') return;
        let call;
        try { call = JSON.parse(event.detail); } catch (e) { return; }
        if (call === null || typeof call !== 'object' || !Number.isSafeInteger(call.id)) return;
        if (key === null) waiting.push(call); else send(call);
    });
    const start = (k) => {
        key = k;
        const queued = waiting;
        waiting = [];
        queued.forEach(send);
    };
    Object.defineProperty(globalThis, '__mavuBridge', {
        value: Object.freeze({
            start,
            deliver: (text) => dispatch(new CustomEvent('%EVENT%', { detail: text })),
        }),
    });
    if (typeof globalThis.__mavuBridgeKey === 'string') start(globalThis.__mavuBridgeKey);
})();
)JS";

// The page world's half. It holds nothing that authorises a call, so a page that replaces
// what it uses only spoils its own calls; the built-ins are still taken at document start so
// that a page's own libraries cannot break it by accident. Every rejection is the error text
// itself.
constexpr std::string_view PAGE_TEMPLATE = R"JS((() => {
    'use strict';
    const dispatch = window.dispatchEvent.bind(window);
    const on = window.addEventListener.bind(window);
    const Custom = CustomEvent;
    const Promise_ = Promise;
    const encode = JSON.stringify;
    const decode = JSON.parse;
    const errorText = (e) => (e instanceof Error ? e.message : e);
    const read = (event) => {
        if (typeof event.detail !== 'string') return null;
        try { return decode(event.detail); } catch (e) { return null; }
    };
    const pending = new Map();
    let nextCall = 1;
    on('%ANSWER%', (event) => {
        const answer = read(event);
        const call = answer && pending.get(answer.id);
        if (!call) return;
        pending.delete(answer.id);
        if ('error' in answer) call.reject(answer.error); else call.resolve(answer.value);
    });
    const invoke = (cmd, args) => new Promise_((resolve, reject) => {
        const id = nextCall++;
        let text;
        try {
            text = encode({ id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
            reject(errorText(e));
            return;
        }
        pending.set(id, { resolve, reject });
        dispatch(new Custom('%CALL%', { detail: text }));
    });
    const listeners = new Map();
    let nextListener = 1;
    on('%EVENT%', (event) => {
        const message = read(event);
        if (!message) return;
        for (const { name, handler } of [...listeners.values()]) {
            if (name !== message.event) continue;
            try { handler({ event: message.event, payload: message.payload }); }
            catch (e) { console.error(e); }
        }
    });
    const listen = (event, handler) => {
        const name = String(event);
        return invoke('%LISTEN%', { event: name }).then(() => {
            const id = nextListener++;
            listeners.set(id, { name, handler });
            return () => {
                if (!listeners.delete(id)) return Promise_.resolve();
                return invoke('%UNLISTEN%', { event: name }).then(() => undefined);
            };
        });
    };
    Object.defineProperty(window, 'mavuShell', {
        value: Object.freeze({ invoke, listen }),
        enumerable: true,
    });
})();
)JS";

// The search resumes after the inserted text, so a replacement that itself contains the token is
// not expanded again. For example, replacing "%CALL%" in "a%CALL%b%CALL%" yields both event names
// in one pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Applies only the tokens both templates share; %LISTEN% and %UNLISTEN% are left for
// bridge_page_script. The channel name is inserted bare, as a property name after messageHandlers.
std::string with_events(std::string_view script) {
    std::string out(script);
    replace_all(out, "%CHANNEL%", BRIDGE_CHANNEL);
    replace_all(out, "%CALL%", CALL_EVENT);
    replace_all(out, "%ANSWER%", ANSWER_EVENT);
    replace_all(out, "%EVENT%", PAGE_EVENT);
    return out;
}

// Compact output (indent -1) with non-ASCII kept as UTF-8; invalid UTF-8 is replaced instead of
// making dump throw.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string app_page_url(std::string_view page) {
    while (!page.empty() && page.front() == '/')
        page.remove_prefix(1);
    return fmt::format("{}://{}/{}", APP_SCHEME, APP_HOST, page);
}

// The colon must sit right after the scheme's length. So "MAVU-APP:x" matches, while "mavu-app"
// alone and "mavu-apps:x" do not.
bool is_app_scheme(std::string_view uri) {
    return uri.size() > APP_SCHEME.size() && uri[APP_SCHEME.size()] == ':' &&
           lower(uri.substr(0, APP_SCHEME.size())) == APP_SCHEME;
}

// With G_URI_FLAGS_ENCODED, percent-escapes stay as written. A failed parse or an empty host
// yields the empty string, which callers treat as no origin.
std::string page_origin(std::string_view uri) {
    std::string text(uri);
    // The owned copy gives g_uri_parse the null-terminated text that a string_view need not
    // provide.
    CHandle<GUri, g_uri_unref> parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!parsed) return {};
    const char* host = g_uri_get_host(parsed.get());
    if (host == nullptr || *host == '\0') return {};
    std::string scheme = lower(g_uri_get_scheme(parsed.get()));
    std::string host_text = lower(host);
    if (host_text.find(':') != std::string::npos) host_text = "[" + host_text + "]";
    int port = g_uri_get_port(parsed.get());
    if (port == -1 || port == default_port(scheme))
        return fmt::format("{}://{}", scheme, host_text);
    return fmt::format("{}://{}:{}", scheme, host_text, port);
}

// The app origin is tested first and is trusted only in the program's own window; in any other
// window it is Other, even if it also equals the web base origin. An empty web base never matches.
PageTrust classify_page(std::string_view committed_uri, std::string_view web_base_origin,
                        bool own_window) {
    std::string origin = page_origin(committed_uri);
    if (origin.empty()) return PageTrust::Other;
    if (origin == fmt::format("{}://{}", APP_SCHEME, APP_HOST))
        return own_window ? PageTrust::AppPage : PageTrust::Other;
    if (!web_base_origin.empty() && origin == web_base_origin) return PageTrust::WebBase;
    return PageTrust::Other;
}

// The world template has no listen placeholders, so the shared substitutions finish it.
std::string bridge_world_script() {
    return with_events(WORLD_TEMPLATE);
}

// The event names are substituted first; the two commands then land inside single-quoted string
// literals, which is why they are escaped.
std::string bridge_page_script(std::string_view listen_command, std::string_view unlisten_command) {
    std::string script = with_events(PAGE_TEMPLATE);
    replace_all(script, "%LISTEN%", escape_single_quotes(listen_command));
    replace_all(script, "%UNLISTEN%", escape_single_quotes(unlisten_command));
    return script;
}

// location.protocol ends in a colon and location.host carries any non-default port. So the built
// text, e.g. "https:" + "//" + "example.com:8443", takes the same form as page_origin for http and
// https. If the world script has not run yet, the key is parked in a global that the script's last
// line picks up.
std::string key_handover_script(std::string_view key, std::string_view origin) {
    std::string check =
        origin.empty()
            ? std::string()
            : fmt::format("if (location.protocol + '//' + location.host !== '{}') return;",
                          escape_single_quotes(origin));
    return fmt::format("(() => {{ {} if (globalThis.__mavuBridge) __mavuBridge.start('{}'); "
                       "else globalThis.__mavuBridgeKey = '{}'; }})();",
                       check, escape_single_quotes(key), escape_single_quotes(key));
}

// The message is dumped and escaped into one single-quoted literal, e.g. event "x" with payload 1
// gives deliver('{"event":"x","payload":1}'). The && guard makes it a no-op in a document without
// the bridge.
std::string event_delivery_script(std::string_view event, const json& payload) {
    json message = {{"event", event}, {"payload", payload}};
    return fmt::format("globalThis.__mavuBridge && __mavuBridge.deliver('{}');",
                       escape_single_quotes(dump(message)));
}

// Parsing does not throw; anything but an object is Malformed. The key is checked before the
// command, so a wrong key reports StaleKey even for an otherwise malformed body. An empty window
// key rejects every call. call is written only once cmd is a string, and args may be any JSON type
// the page sent.
CallCheck parse_bridge_call(std::string_view message, std::string_view key, BridgeCall& call) {
    json body = json::parse(message, nullptr, false);
    if (!body.is_object()) return CallCheck::Malformed;
    auto found = body.find("key");
    if (key.empty() || found == body.end() || !found->is_string() ||
        found->get_ref<const std::string&>() != key)
        return CallCheck::StaleKey;
    auto cmd = body.find("cmd");
    if (cmd == body.end() || !cmd->is_string()) return CallCheck::Malformed;
    call.command = cmd->get<std::string>();
    auto args = body.find("args");
    call.args = args == body.end() ? json::object() : std::move(*args);
    return CallCheck::Ok;
}

} // namespace shell
