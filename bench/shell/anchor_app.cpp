// The anchor of the shell benchmarks: the least a WebKitGTK program needs to show a page like
// the toolbar's (one transparent window with one web view and a local page), with the same
// rendering settings as the program's own transparent windows.
//   show       shows the page where the toolbar starts, until it is ended; "show gl-off"
//              the same drawn without GL
//   roundtrip  prints "roundtrip <median> <p99>" (µs) over 1000 sequential page calls to a
//              script message handler that answers at once
#include "shell/see_through.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/core.h>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUND_TRIPS = 1000;
constexpr int WARM_UP = 50;

// A bar like the toolbar's, with a button in the toolbar's accent colours (what the
// benchmark looks for on screen).
constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; overflow: hidden; font: 13px sans-serif; }
.bar { display: inline-flex; align-items: center; gap: 8px; height: 58px; padding: 0 8px;
       border-radius: 16px; background: rgba(28, 28, 30, 0.92); color: #e5e5e5;
       border: 1px solid rgba(255, 255, 255, 0.1); }
.button { height: 44px; padding: 0 14px; border: 0; border-radius: 10px; color: white;
          font-weight: bold; background: linear-gradient(135deg, #6366f1, #8b5cf6); }
</style></head><body>
<div class="bar"><span>Display</span><span>Window</span><span>Area</span>
<button class="button">Sign In</button></div>
<script>
async function roundTrips(n) {
  for (let i = 0; i < n; ++i) await window.webkit.messageHandlers.bench.postMessage('call');
}
</script>
</body></html>)";

struct Anchor {
    std::string mode;
    WebKitWebView* view = nullptr;
    std::vector<Clock::time_point> arrivals;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, -1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    g_object_unref(stream);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
    auto* anchor = static_cast<Anchor*>(data);
    anchor->arrivals.push_back(Clock::now());
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "answer");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    if (anchor->arrivals.size() == std::size_t(WARM_UP + ROUND_TRIPS + 1)) {
        std::vector<double> trips;
        for (std::size_t i = WARM_UP + 1; i < anchor->arrivals.size(); ++i)
            trips.push_back(std::chrono::duration<double, std::micro>(anchor->arrivals[i] -
                                                                      anchor->arrivals[i - 1])
                                .count());
        std::sort(trips.begin(), trips.end());
        say(fmt::format("roundtrip {:.1f} {:.1f}", trips[trips.size() / 2],
                        trips[std::size_t(trips.size() * 0.99)]));
        gtk_main_quit();
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* anchor = static_cast<Anchor*>(data);
    say("loaded");
    if (anchor->mode == "roundtrip") {
        std::string script = fmt::format("roundTrips({})", WARM_UP + ROUND_TRIPS + 1);
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    Anchor anchor;
    anchor.mode = argc > 1 ? argv[1] : "show";
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "anchor", on_page_request, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_call),
                     &anchor);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench",
                                                                           nullptr);
    const bool gl_off = argc > 2 && std::string(argv[2]) == "gl-off";
    auto settings = shell::own_page_settings(!gl_off);
    anchor.view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                     settings.get(), "user-content-manager", content, nullptr));
    g_signal_connect(anchor.view, "load-changed", G_CALLBACK(on_load_changed), &anchor);

    // Where the toolbar panel starts: 280 points from the left, its top 860 points above the
    // bottom of the screen.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell::make_see_through(GTK_WINDOW(window), anchor.view);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window), 580, 62);
    gtk_window_move(GTK_WINDOW(window), 280,
                    gdk_window_get_height(gdk_get_default_root_window()) - 860);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(anchor.view));
    webkit_web_view_load_uri(anchor.view, "anchor://page/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
