// Scripts that must reach the page a window is loading, not the one it leaves: a result sent to
// a window whose page is still on its way would otherwise be evaluated in the empty document
// before it, and be lost.
#include "shell/shell_impl.h"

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
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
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
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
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
