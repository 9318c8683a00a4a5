// Scripts that must reach the page a window is loading, not the one it leaves: a result sent to
// a window whose page is still on its way would otherwise be evaluated in the empty document
// before it, and be lost.
#include "shell/bridge.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"
#include "util/guarded.h"
#include <glib-object.h>
#include <glib.h>
#include <string>
#include <utility>

using shell::ShellWindow;

namespace shell {

namespace {

void evaluate(ShellWindow& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        window->loading = true;
        window->navigation_asked = false;
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The end of a load that the asked one cuts short: the scripts wait for the asked one.
    if (window->navigation_asked) return;
    // A load cut short by the next one also finishes; the scripts wait for the page that stays.
    window->loading = webkit_web_view_is_loading(view);
    if (window->loading) return;
    for (const std::string& script : std::exchange(window->held_scripts, {}))
        evaluate(*window, script);
}

} // namespace

void track_page_loads(ShellWindow& window) {
    // The view reports its first load only once the page's process has taken it up.
    window.loading = true;
    g_signal_connect(window.view, "load-changed", G_CALLBACK(guarded<on_load_changed>), &window);
}

} // namespace shell

void Shell::eval_after_load(const std::string& label, const std::string& script) {
    impl_->with_window(label, [script](ShellWindow& w) {
        if (w.loading)
            w.held_scripts.push_back(script);
        else
            shell::evaluate(w, script);
    });
}

void Shell::navigate(const std::string& label, const std::string& url) {
    impl_->with_window(label, [this, url](ShellWindow& w) {
        // From here on, scripts are held for the new page: the view starts the load only later.
        // Not for an address that starts none: one the window refuses (its own pages' scheme, a
        // deep link, any address in a window made for the program's pages) or one that only
        // moves within the page (a fragment).
        bool starts_load = !w.own_pages_only && !shell::is_app_scheme(url) &&
                           !impl_->is_deep_link(url) && url.find('#') == std::string::npos;
        if (starts_load) {
            w.loading = true;
            w.navigation_asked = true;
        }
        webkit_web_view_load_uri(w.view, url.c_str());
    });
}
