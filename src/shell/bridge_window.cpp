// The bridge in a window: its scripts and channel, which pages the program's scheme serves,
// where the window may navigate, and the standing of the document it shows.
#include "c_handle.h"
#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/main_loop.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"
#include "shell/unreachable_page.h"
#include "util/guarded.h"
#include "util/text.h"

#include <fmt/core.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <optional>
#include <utility>

using nlohmann::json;
using shell::ShellWindow;

namespace {

bool error_page_follows(const GError* error) {
    // WebKit shows its error page for every failure but these.
    return !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
           !g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
           !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

constexpr const char* FAILED_PAGE = "a page that failed to load may not call the program";

using UserScriptPtr = CHandle<WebKitUserScript, webkit_user_script_unref>;

void refuse_request(WebKitURISchemeRequest* request, const char* text) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, text));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    return window.owner->decide_navigation(window, decision, type);
}

// When deciding fails: a decision left open would let the navigation go ahead.
gboolean refuse_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType,
                           gpointer) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto& window = *static_cast<ShellWindow*>(data);
    window.owner->on_load_committed(window);
}

gboolean on_load_failed_signal(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    // FALSE: WebKit's own error page, if any, still shows.
    return window.owner->on_load_failed(window, event, uri ? uri : "", error) ? TRUE : FALSE;
}

gboolean on_tls_failed_signal(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                              gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    if (window.own_pages_only) return FALSE;
    // No exception is ever made for a certificate: the load stays failed.
    window.owner->show_unreachable_page(window, uri ? uri : "", shell::Unreachable::NotSecure);
    return TRUE;
}

// A failure to reach the address, as opposed to a load the page or the shell turned away.
bool cannot_reach(const GError* error) {
    return error_page_follows(error) && error->domain != WEBKIT_POLICY_ERROR &&
           error->domain != WEBKIT_PLUGIN_ERROR && error->domain != WEBKIT_DOWNLOAD_ERROR;
}

} // namespace

void Shell::Impl::attach_bridge(ShellWindow& w) {
    // A manager per window: the channel's signal does not say which view posted.
    w.content = adopt(webkit_user_content_manager_new());
    std::string world(shell::BRIDGE_WORLD);
    std::string channel(shell::BRIDGE_CHANNEL);
    std::string world_source = shell::bridge_world_script();
    std::string page_source =
        shell::bridge_page_script(shell::builtin::LISTEN, shell::builtin::UNLISTEN);
    // Top frames only: no frame inside a page gets either half.
    UserScriptPtr world_script(webkit_user_script_new_for_world(
        world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
    UserScriptPtr page_script(
        webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(w.content.get(), world_script.get());
    webkit_user_content_manager_add_script(w.content.get(), page_script.get());
    g_signal_connect(w.content.get(), ("script-message-with-reply-received::" + channel).c_str(),
                     G_CALLBACK((guarded<&Impl::on_page_message, TRUE>)), &w);
    // Registered in the bridge's world, the channel does not exist in the page's own.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w.content.get(), channel.c_str(), world.c_str());
}

void Shell::Impl::watch_loads(ShellWindow& w) {
    g_signal_connect(w.view, "decide-policy",
                     G_CALLBACK((guarded<on_decide_policy, refuse_navigation>)), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(guarded<on_load_changed>), &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(guarded<on_load_failed_signal>), &w);
    g_signal_connect(w.view, "load-failed-with-tls-errors",
                     G_CALLBACK(guarded<on_tls_failed_signal>), &w);
}

void Shell::Impl::on_load_committed(ShellWindow& w) {
    // The document that now owns the view. Its standing is taken here, once: the view's
    // address changes as soon as the next load starts.
    const char* uri = webkit_web_view_get_uri(w.view);
    w.committed_uri = uri ? uri : "";
    std::string origin = shell::page_origin(w.committed_uri);
    if (w.failed_uri && *w.failed_uri == w.committed_uri) {
        // WebKit's error page for a load that failed, under the failed address.
        w.trust = shell::PageTrust::Other;
        w.refusal = FAILED_PAGE;
    } else {
        w.trust = shell::classify_page(w.committed_uri, web_base_origin, w.own_pages_only);
        w.refusal = fmt::format("pages of {} may not call the program",
                                origin.empty() ? "this address" : origin);
    }
    w.failed_uri.reset();
    w.page_listeners.clear();
    w.refusal_logged = false;
    // A key of this load's own: calls still under way from the document before carry the old
    // one and are turned away. A trusted key goes only to a document of the trusted origin, in
    // case the view has already moved on when it arrives.
    w.key = new_uuid_v4();
    std::string script = shell::key_handover_script(
        w.key, w.trust == shell::PageTrust::Other ? std::string() : origin);
    std::string world(shell::BRIDGE_WORLD);
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, world.c_str(), nullptr, nullptr,
                                        nullptr, nullptr);
}

bool Shell::Impl::on_load_failed(ShellWindow& w, WebKitLoadEvent event, const std::string& uri,
                                 const GError* error) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        // The document that failed half-way is the one shown: it calls no more.
        w.trust = shell::PageTrust::Other;
        w.refusal = FAILED_PAGE;
    }
    // The service's windows say so in the program's own words when the service is out of reach.
    if (!w.own_pages_only && cannot_reach(error)) {
        show_unreachable_page(w, uri, shell::Unreachable::NoConnection);
        return true;
    }
    // A refused or failed load leaves the document before in place, unless WebKit shows its
    // error page, which commits under the failed address: that one gets no standing.
    if (event != WEBKIT_LOAD_COMMITTED && error_page_follows(error)) w.failed_uri = uri;
    return false;
}

void Shell::Impl::show_unreachable_page(ShellWindow& w, const std::string& uri,
                                        shell::Unreachable why) {
    // Like WebKit's own error page, the page commits under the failed address: marked here, it
    // gets no standing there.
    w.failed_uri = uri;
    std::string html = shell::unreachable_page(uri, why);
    // No base: the document's origin is an empty one, nothing of the failed address.
    webkit_web_view_load_alternate_html(w.view, html.c_str(), uri.c_str(), nullptr);
}

gboolean Shell::Impl::decide_navigation(ShellWindow& window, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = target ? target : "";
    if (is_deep_link(uri)) {
        // The program's own URL scheme is never loaded: it is a deep link.
        webkit_policy_decision_ignore(decision);
        shell::post_to_main([this, uri] { deliver_deep_links({uri}); });
        return TRUE;
    }
    if (window.own_pages_only) {
        // A window made for the program's pages shows the one the shell loads into it and
        // nothing else: the pages never navigate, nor frame anything.
        if (window.page_requested || !shell::is_app_scheme(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        window.page_requested = true;
        return FALSE;
    }
    // Nor do the program's pages show anywhere else. This cannot tell a frame's navigation
    // from the page's: the scheme's handler refuses whatever gets past it.
    if (shell::is_app_scheme(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void Shell::Impl::serve_app_page(WebKitURISchemeRequest* request) {
    // Only to the views of the windows made for the program's pages: a remote page, or a frame
    // inside one, gets nothing of the scheme.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const ShellWindow* owner = nullptr;
    for (const auto& [label, window] : windows)
        if (window->view == view) owner = window.get();
    if (owner == nullptr || !owner->own_pages_only) {
        refuse_request(request, "the program's pages open only in its own windows");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = options.resolve_asset ? options.resolve_asset(path ? path : "") : std::nullopt;
    if (!asset) {
        GErrorPtr error(
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at %s", path ? path : ""));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto* moved = new std::string(std::move(asset->bytes));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        moved->data(), moved->size(), [](gpointer s) { delete static_cast<std::string*>(s); },
        moved));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    gint64 size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    // Also as a header, so the page's own requests see it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void Shell::Impl::emit_to_pages(std::string event, json payload,
                                std::optional<std::string> target) {
    shell::post_to_main(
        [this, event = std::move(event), payload = std::move(payload), target = std::move(target)] {
            std::string script;
            std::string world(shell::BRIDGE_WORLD);
            for (auto& [label, window] : windows) {
                if (target && *target != label) continue;
                auto it = window->page_listeners.find(event);
                if (it == window->page_listeners.end() || it->second <= 0) continue;
                if (script.empty()) script = shell::event_delivery_script(event, payload);
                webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, world.c_str(),
                                                    nullptr, nullptr, nullptr, nullptr);
            }
        });
}
