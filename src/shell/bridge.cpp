#include "shell/bridge.h"

#include "shell/gobject_ptr.h"
#include "util/text.h"

#include <fmt/core.h>
#include <glib.h>

namespace shell {

namespace {

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// The page side of the bridge. %TOKEN%, %LISTEN% and %UNLISTEN% are filled in per window.
// postMessage and JSON are bound at document start, before any page script could replace
// them. A call travels as JSON text: WebKit drops a message it cannot clone without ever
// answering it, while JSON either encodes the arguments or throws, and a throw rejects the
// call. Every rejection is the error text itself.
constexpr std::string_view BRIDGE_TEMPLATE = R"JS((() => {
    'use strict';
    const token = '%TOKEN%';
    const channel = window.webkit.messageHandlers.%CHANNEL%;
    const post = channel.postMessage.bind(channel);
    const encode = JSON.stringify.bind(JSON);
    const errorText = (e) => (e instanceof Error ? e.message : e);
    const invoke = (cmd, args) =>
        new Promise((resolve) =>
            resolve(post(encode({ token, cmd: String(cmd), args: args === undefined ? {} : args }))))
            .catch((e) => { throw errorText(e); });
    const listeners = new Map();
    let nextId = 1;
    const listen = (event, handler) => {
        const name = String(event);
        return invoke('%LISTEN%', { event: name }).then(() => {
            const id = nextId++;
            listeners.set(id, { name, handler });
            return () => {
                if (!listeners.delete(id)) return Promise.resolve();
                return invoke('%UNLISTEN%', { event: name }).then(() => undefined);
            };
        });
    };
    Object.defineProperty(window, '__mavuShellDeliver', {
        value: (event, payload) => {
            for (const { name, handler } of [...listeners.values()]) {
                if (name !== event) continue;
                try { handler({ event, payload }); } catch (e) { console.error(e); }
            }
        },
    });
    Object.defineProperty(window, 'mavuShell', {
        value: Object.freeze({ invoke, listen }),
        enumerable: true,
    });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string app_page_url(std::string_view page) {
    while (!page.empty() && page.front() == '/')
        page.remove_prefix(1);
    return fmt::format("{}://{}/{}", APP_SCHEME, APP_HOST, page);
}

std::string page_origin(std::string_view uri) {
    std::string text(uri);
    std::unique_ptr<GUri, GUriUnref> parsed(
        g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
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

PageTrust classify_page(std::string_view committed_uri, std::string_view web_base_origin) {
    std::string origin = page_origin(committed_uri);
    if (origin.empty()) return PageTrust::Other;
    if (origin == fmt::format("{}://{}", APP_SCHEME, APP_HOST)) return PageTrust::AppPage;
    if (!web_base_origin.empty() && origin == web_base_origin) return PageTrust::WebBase;
    return PageTrust::Other;
}

std::string bridge_script(std::string_view token, std::string_view listen_command,
                          std::string_view unlisten_command) {
    std::string script(BRIDGE_TEMPLATE);
    replace_all(script, "%TOKEN%", escape_single_quotes(token));
    replace_all(script, "%CHANNEL%", BRIDGE_CHANNEL);
    replace_all(script, "%LISTEN%", escape_single_quotes(listen_command));
    replace_all(script, "%UNLISTEN%", escape_single_quotes(unlisten_command));
    return script;
}

std::string event_delivery_script(std::string_view event, const nlohmann::json& payload) {
    return fmt::format("window.__mavuShellDeliver && window.__mavuShellDeliver('{}', {});",
                       escape_single_quotes(event),
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace shell
