/*
 * Drives the program's desktop side over GTK and WebKit, with Shell forwarding each call into
 * Shell::Impl, which owns the GTK application, the web context, the windows by label, the event
 * listeners and the tray state. Shell::build initialises GTK and registers the application, and
 * run then hands control to the application's main loop. The loop's startup signal builds the web
 * context, and the first activate or open signal builds the configured windows and runs the setup
 * hook. Calls that touch windows from other threads are posted to the main thread, while the label
 * set, listeners, menu and tooltip are read and written under their own locks. Deep links that
 * arrive before anything listens for them are held until a listener for that event registers.
 */
#include "shell/shell.h"
#include "app_handle.h"
#include "page_bridge/context.h"
#include "page_bridge/dispatcher.h"
#include "image.h"
#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/main_loop.h"
#include "shell/see_through.h"
#include "shell/shell_impl.h"
#include "shell/tray_indicator.h"
#include "util/guarded.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <fmt/core.h>
#include <functional>
#include <future>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

using nlohmann::json;
using shell::ShellWindow;

namespace {

// The program's name toward the desktop: WM_CLASS of its windows (both parts), so that the
// capture helper can tell them apart from the windows being recorded.
constexpr const char* PROGRAM_NAME = "mavu-recorder";

// Copies a configured startup window into the spec that build_window_here takes; separate
// coordinates become pairs, so x 10 and y 20 give position {10, 20}.
WindowSpec startup_window_spec(const WindowConfig& c) {
    WindowSpec spec;
    spec.label = c.label;
    spec.url = c.url;
    spec.title = c.title;
    spec.position = std::pair{c.x, c.y};
    spec.inner_size = std::pair{c.width, c.height};
    spec.resizable = c.resizable;
    spec.transparent = c.transparent;
    spec.decorations = c.decorations;
    spec.always_on_top = c.always_on_top;
    spec.skip_taskbar = c.skip_taskbar;
    spec.visible = c.visible;
    spec.focus = c.focus;
    return spec;
}

std::string uri_scheme(std::string_view uri) {
    GCharPtr scheme(g_uri_parse_scheme(std::string(uri).c_str()));
    if (!scheme) return {};
    std::string out(scheme.get());
    for (char& c : out)
        c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

// Reads plugin_settings["deep-link"]["desktop"]["schemes"] as either one string or an array whose
// non-string entries are skipped; a missing level or wrong type gives an empty list, so no URI
// then counts as a deep link.
std::vector<std::string> deep_link_schemes(const nlohmann::json& plugin_settings) {
    std::vector<std::string> out;
    const json* schemes = nullptr;
    if (plugin_settings.is_object() && plugin_settings.contains("deep-link")) {
        const json& deep_link = plugin_settings["deep-link"];
        if (deep_link.is_object() && deep_link.contains("desktop") &&
            deep_link["desktop"].is_object() && deep_link["desktop"].contains("schemes"))
            schemes = &deep_link["desktop"]["schemes"];
    }
    if (schemes == nullptr) return out;
    if (schemes->is_string()) out.push_back(schemes->get<std::string>());
    if (schemes->is_array())
        for (const json& s : *schemes)
            if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

// Returns a new pixbuf the caller owns, or null when a side is zero or the byte count is not width
// × height × 4 (a 2×3 image needs 24 bytes); rows are packed with a stride of width × 4.
GdkPixbuf* pixbuf_of(const Image& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on image outliving this call.
    GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    return gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                     static_cast<int>(image.width), static_cast<int>(image.height),
                                     static_cast<int>(image.width * 4));
}

// ---- signal handlers of the application

void on_app_startup(GApplication* app, gpointer impl) {
    static_cast<Shell::Impl*>(impl)->on_startup(app);
}

void on_app_activate(GApplication*, gpointer impl) {
    // start acts only once, so later activations of a running instance do nothing here.
    static_cast<Shell::Impl*>(impl)->start();
}

// A start with URLs, in this instance or handed over by a later one.
void on_app_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    // An open can be the first signal of a start instead of activate, so it also builds the
    // windows before delivering.
    impl->start();
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        GCharPtr uri(g_file_get_uri(files[i]));
        // Only URIs whose scheme is a configured deep-link scheme pass; the rest are dropped
        // without notice.
        if (uri && impl->is_deep_link(uri.get())) urls.emplace_back(uri.get());
    }
    if (!urls.empty()) impl->deliver_deep_links(std::move(urls));
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer impl) {
    static_cast<Shell::Impl*>(impl)->serve_app_page(request);
}

} // namespace

namespace shell {

// Disconnects every handler on the content widget that carries this window as its data, so none
// can fire into a destroyed ShellWindow.
ShellWindow::~ShellWindow() {
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
}

} // namespace shell

// ---- Impl ------------------------------------------------------------------------------------

Shell::Impl::Impl() {
    std::error_code ec;
    // On failure executable stays empty, and resource_dir then reports no directory.
    executable = std::filesystem::read_symlink("/proc/self/exe", ec);
}

Shell::Impl::~Impl() {
    // The program itself ends without this (its threads may still use the shell); whoever
    // else drops a shell first lets its posted requests run, then takes its windows down.
    // The owner's handlers may be gone by now: page calls still arriving are turned away and
    // events reach no native listener.
    invoke_handler = nullptr;
    listeners.lock()->clear();
    // Runs pending main-loop work without blocking, so requests already posted with this Impl
    // captured run before it goes away.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    // Takes the first entry on each pass; the loop ends only as each destroy removes its window
    // from windows.
    while (!windows.empty())
        gtk_widget_destroy(GTK_WIDGET(windows.begin()->second->window));
}

ShellWindow* Shell::Impl::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

// Posts fn to the main thread and looks the label up only when it runs; if the window is gone by
// then, fn is skipped and the caller gets no error.
void Shell::Impl::with_window(const std::string& label, std::function<void(ShellWindow&)> fn) {
    shell::post_to_main([this, label, fn = std::move(fn)] {
        if (ShellWindow* window = find(label)) fn(*window);
    });
}

// A URI without a scheme is never a deep link; otherwise the scheme is compared against the
// configured ones ignoring ASCII case.
bool Shell::Impl::is_deep_link(std::string_view uri) const {
    std::string scheme = uri_scheme(uri);
    if (scheme.empty()) return false;
    for (const std::string& s : deep_link_schemes)
        if (g_ascii_strcasecmp(s.c_str(), scheme.c_str()) == 0) return true;
    return false;
}

void Shell::Impl::deliver_deep_links(std::vector<std::string> urls) {
    bool listened = false;
    {
        auto all = listeners.lock();
        auto it = all->find(shell::DEEP_LINK_EVENT);
        listened = it != all->end() && !it->second.empty();
    }
    if (!listened) {
        // Held until the program listens (a cold start hands its URL over before setup).
        pending_deep_links.insert(pending_deep_links.end(), urls.begin(), urls.end());
        return;
    }
    json payload = urls;
    emit_to_native(shell::DEEP_LINK_EVENT,
                   payload.dump(-1, ' ', false, json::error_handler_t::replace));
    emit_to_pages(std::string(shell::DEEP_LINK_EVENT), std::move(payload));
}

void Shell::Impl::emit_to_native(std::string_view event, const std::string& payload_text) {
    // Handlers are copied out under the lock and called after it is released, so a handler can
    // call listen; handlers added during an emit only see later events.
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        auto all = listeners.lock();
        if (auto it = all->find(event); it != all->end()) handlers = it->second;
    }
    for (auto& handler : handlers)
        handler(payload_text);
}

void Shell::Impl::forget_window(ShellWindow* window) {
    std::string label = window->label;
    auto it = windows.find(label);
    // Removes the entry only if it is this very object, so a stale window whose label now belongs
    // to a newer window leaves that newer entry alone.
    if (it == windows.end() || it->second.get() != window) return;
    labels.lock()->erase(label);
    windows.erase(it);
}

void Shell::Impl::start() {
    if (started) return;
    started = true;
    // The program lives in the tray: closing its last window does not end it. Held only from
    // here on: a start that ends at its command line (an unknown option, --help) must not be
    // kept alive by a hold that nothing will ever release.
    g_application_hold(G_APPLICATION(app.get()));
    for (const WindowConfig& config : context->config.startup_windows) {
        // The first window that fails records its error and quits the application, and the
        // remaining configured windows are not built.
        if (auto built = build_window_here(startup_window_spec(config)); !built) {
            start_error = built.error();
            g_application_quit(G_APPLICATION(app.get()));
            return;
        }
        // The configured windows (the toolbar) live as long as the program: a close from the
        // window manager only hides them, after the window's close handlers have run, and
        // showing them brings them back. The program's own close still destroys them.
        g_signal_connect(
            find(config.label)->window, "delete-event",
            G_CALLBACK((guarded<[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                gtk_widget_hide(widget);
                return TRUE;
            }>)),
            nullptr);
    }
    // The setup hook runs once, after every configured window exists.
    if (setup_hook) setup_hook();
}

// ---- Shell -----------------------------------------------------------------------------------

Shell::Shell() : impl_(std::make_unique<Impl>()) {
    shell::adopt_main_thread();
    // Before any thread or web process exists: web processes read it as they start.
    shell::choose_web_painting();
}

Shell::~Shell() = default;

void Shell::set_invoke_handler(std::function<bool(Invocation)> handler) {
    impl_->invoke_handler = std::move(handler);
}

void Shell::set_setup_hook(std::function<void()> hook) {
    impl_->setup_hook = std::move(hook);
}

// Returns 1 after a parse error, 0 after printing help, and nullopt when the program should go on;
// the caller's argv is left untouched.
std::optional<int> Shell::check_command_line(int argc, char** argv) {
    // Parsed from a copy: the parser takes out what it has read.
    std::vector<char*> args(argv, argv + argc);
    int count = argc;
    char** parsed = args.data();
    std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
        g_option_context_new("[URL…]"), g_option_context_free);
    // GLib's own help handling is off and replaced by the entry below, so --help prints usage and
    // returns 0 here instead of GLib ending the process.
    g_option_context_set_help_enabled(context.get(), FALSE);
    gboolean help = FALSE;
    const GOptionEntry entries[] = {
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show help options", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    GError* raw = nullptr;
    if (!g_option_context_parse(context.get(), &count, &parsed, &raw)) {
        std::fprintf(stderr, "%s\n", gerror_text(raw).c_str());
        return 1;
    }
    if (help) {
        GCharPtr usage(g_option_context_get_help(context.get(), TRUE, nullptr));
        std::fputs(usage.get(), stdout);
        return 0;
    }
    return std::nullopt;
}

// Must run before run: it fails without a desktop layer or a display, and registration decides
// whether this process is the primary instance or a remote one.
std::expected<void, std::string> Shell::build(const AppContext& context, ShellOptions options) {
    if (options.platform == nullptr) return std::unexpected("the shell needs the desktop layer");
    Impl& impl = *impl_;
    impl.context = &context;
    impl.options = std::move(options);
    impl.web_base_origin = shell::page_origin(impl.options.web_base_url);
    impl.deep_link_schemes = deep_link_schemes(context.config.plugin_settings);

    // The program name is set before gtk_init_check, which reads it when deriving the class.
    g_set_prgname(PROGRAM_NAME);
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(
            fmt::format("cannot open the display {}", display ? display : "(DISPLAY is not set)"));
    }
    // GTK derives the class from the program name when it starts; windows read it when made.
    gdk_set_program_class(PROGRAM_NAME);

    const std::string& id = context.config.app_identifier;
    impl.app = adopt(gtk_application_new(
        g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(impl.app.get(), "startup", G_CALLBACK(guarded<on_app_startup>), &impl);
    g_signal_connect(impl.app.get(), "activate", G_CALLBACK(guarded<on_app_activate>), &impl);
    g_signal_connect(impl.app.get(), "open", G_CALLBACK(guarded<on_app_open>), &impl);
    GError* raw = nullptr;
    if (!g_application_register(G_APPLICATION(impl.app.get()), nullptr, &raw))
        return std::unexpected(gerror_text(raw));
    // True when another instance already owns the id; run then passes the command line to that
    // instance.
    impl.remote = g_application_get_is_remote(G_APPLICATION(impl.app.get()));
    return {};
}

// Runs once, in the primary instance only, before activate or open; data and cache default to
// per-user directories under the program name.
void Shell::Impl::on_startup(GApplication*) {
    std::filesystem::path data =
        options.web_data_dir.empty()
            ? std::filesystem::path(g_get_user_data_dir()) / PROGRAM_NAME / "webkit"
            : options.web_data_dir;
    std::filesystem::path cache =
        options.web_cache_dir.empty()
            ? std::filesystem::path(g_get_user_cache_dir()) / PROGRAM_NAME / "webkit"
            : options.web_cache_dir;
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    // Pages are the program's own, served from memory, and one remote web app: no page cache
    // for going back, and small memory caches.
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(shell::APP_SCHEME);
    // Requests to the program's own scheme are answered from serve_app_page, with this Impl as the
    // callback data.
    webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(),
                                           guarded<serve_app_scheme>, this, nullptr);
    // Remote pages (the studio) keep WebKit's defaults.
    own_page_settings = shell::own_page_settings(false);
    // Two settings objects are kept: the plain one for the program's own pages, the second for
    // pages in see-through windows.
    see_through_page_settings = shell::own_page_settings(true);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    // The scheme is registered as secure and CORS-enabled so pages served from it pass WebKit's
    // secure-context checks and cross-origin rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // The default icon is set only when pixbuf_of accepts the image; otherwise GTK keeps its own.
    if (auto icon = adopt(pixbuf_of(context->default_window_icon)))
        gtk_window_set_default_icon(icon.get());
}

std::expected<int, std::string> Shell::run(int argc, char** argv) {
    Impl& impl = *impl_;
    // Blocks until the application quits; start_error takes precedence over every other result.
    int status = g_application_run(G_APPLICATION(impl.app.get()), argc, argv);
    if (impl.start_error) return std::unexpected(*impl.start_error);
    // A later instance, or one that ended at its command line (an unknown option: 1): the
    // application's own status.
    if (impl.remote || !impl.started) return status;
    // The code set by request_exit, returned when this primary instance actually started.
    return impl.exit_code.load();
}

bool Shell::window_exists(const std::string& label) {
    // Reads the label set under its lock rather than the window map.
    return impl_->labels.lock()->contains(label);
}

std::vector<std::string> Shell::window_labels() {
    auto labels = impl_->labels.lock();
    return {labels->begin(), labels->end()};
}

std::expected<void, std::string> Shell::build_window(const WindowSpec& spec) {
    // Builds directly on the main thread; from any other thread the caller blocks until the main
    // thread has built the window.
    if (shell::on_main_thread()) return impl_->build_window_here(spec);
    std::expected<void, std::string> result;
    run_on_main_sync([&] { result = impl_->build_window_here(spec); });
    return result;
}

void Shell::show_window(const std::string& label) {
    impl_->with_window(label, [](ShellWindow& w) {
        // Showing and then deiconifying also brings back a window that was minimized.
        gtk_widget_show(GTK_WIDGET(w.window));
        gtk_window_deiconify(w.window);
    });
}

void Shell::hide_window(const std::string& label) {
    impl_->with_window(label, [](ShellWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

void Shell::focus_window(const std::string& label) {
    impl_->with_window(label, [](ShellWindow& w) {
        gtk_window_present(w.window);
        // After presenting the window, keyboard focus goes to its web view.
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
}

void Shell::set_keep_above(const std::string& label, bool above) {
    impl_->with_window(label,
                       [above](ShellWindow& w) { gtk_window_set_keep_above(w.window, above); });
}

void Shell::close_window(const std::string& label) {
    // A close asked for by the program: no close handlers run.
    impl_->with_window(label, [](ShellWindow& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}

void Shell::eval(const std::string& label, const std::string& script) {
    impl_->with_window(label, [script](ShellWindow& w) {
        // The result and any script error are discarded; nothing is reported to the caller.
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

void Shell::on_close_requested(const std::string& label, std::function<void()> handler) {
    // The handler is added only when the posted task runs, so a close that comes before then does
    // not call it.
    impl_->with_window(label, [handler = std::move(handler)](ShellWindow& w) {
        w.close_handlers.push_back(handler);
    });
}

std::optional<NativeWindow> Shell::native_window(const std::string& label) {
    ShellWindow* window = impl_->find(label);
    if (window == nullptr) return std::nullopt;
    // The handle is the GtkWindow pointer itself.
    return static_cast<NativeWindow>(window->window);
}

// Blocks until fn has run on the main thread; an exception from fn is rethrown in the caller by
// finished.get(), and capturing by reference is sound because the caller waits.
void Shell::run_on_main_sync(std::function<void()> fn) {
    if (shell::on_main_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    shell::post_to_main([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

std::expected<void, std::string> Shell::emit(const std::string& event, const json& payload) {
    // Native listeners get the dumped text and pages get the JSON value; the call always reports
    // success.
    impl_->emit_to_native(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    impl_->emit_to_pages(event, payload);
    return {};
}

void Shell::listen(const std::string& event, std::function<void(const std::string&)> handler) {
    impl_->listeners.lock()->operator[](event).push_back(std::move(handler));
    // Registering a deep-link listener flushes held links on the main thread; std::exchange
    // empties the held list before delivery.
    if (event == shell::DEEP_LINK_EVENT)
        shell::post_to_main([impl = impl_.get()] {
            if (impl->pending_deep_links.empty()) return;
            impl->deliver_deep_links(std::exchange(impl->pending_deep_links, {}));
        });
}

std::expected<void, std::string> Shell::create_tray(TraySpec spec) {
    // From another thread this re-enters itself on the main thread and returns that call's result.
    if (!shell::on_main_thread()) {
        std::expected<void, std::string> result;
        run_on_main_sync([&] { result = create_tray(std::move(spec)); });
        return result;
    }
    if (impl_->tray) return std::unexpected("the tray icon exists already");
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> items;
    // Separators are left out; each other item is recorded as (id, (enabled, title)) for
    // menu_state and set_menu_item.
    for (const MenuItemSpec& item : spec.menu)
        if (!item.separator()) items.push_back({item.id, {item.enabled, item.title}});
    // The tooltip is copied first because spec is moved into Tray::create.
    std::string tooltip = spec.tooltip;
    auto tray = shell::Tray::create(std::move(spec));
    if (!tray) return std::unexpected(tray.error());
    impl_->tray = std::move(*tray);
    impl_->menu.set(std::move(items));
    impl_->tooltip.set(tooltip);
    return {};
}

std::expected<void, std::string> Shell::set_menu_item(const std::string& id, bool enabled,
                                                      const std::string& title) {
    {
        // The record is updated under the lock and an unknown id fails at once; the visible tray
        // changes later, on the main thread.
        auto menu = impl_->menu.lock();
        auto it = std::find_if(menu->begin(), menu->end(), [&](auto& e) { return e.first == id; });
        if (it == menu->end()) return std::unexpected(fmt::format("no menu item `{}`", id));
        it->second = {enabled, title};
    }
    shell::post_to_main([impl = impl_.get(), id, enabled, title] {
        if (impl->tray) impl->tray->set_item(id, enabled, title);
    });
    return {};
}

std::expected<void, std::string> Shell::set_tray_tooltip(const std::string& tooltip) {
    {
        auto current = impl_->tooltip.lock();
        // The tooltip record stays unset until create_tray succeeds, so it doubles as the test for
        // whether a tray exists.
        if (!*current) return std::unexpected("there is no tray icon");
        *current = tooltip;
    }
    // Hosts that show a tooltip show the indicator's title.
    shell::post_to_main([impl = impl_.get(), tooltip] {
        if (impl->tray) impl->tray->set_title(tooltip);
    });
    return {};
}

std::vector<std::pair<std::string, std::pair<bool, std::string>>> Shell::menu_state() {
    return impl_->menu.get();
}

std::string Shell::tray_tooltip() {
    // An empty string when there is no tray.
    return impl_->tooltip.get().value_or("");
}

std::optional<std::filesystem::path> Shell::resource_dir() {
    // Installed as <prefix>/bin/mavu-recorder with its resources in <prefix>/share/mavu-recorder.
    if (impl_->executable.empty()) return std::nullopt;
    std::filesystem::path dir =
        impl_->executable.parent_path().parent_path() / "share" / PROGRAM_NAME;
    std::error_code ec;
    // Returns nullopt when the executable path could not be read or the share directory does not
    // exist.
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

std::optional<Image> Shell::default_window_icon() {
    // A zero width stands for no default icon.
    if (impl_->context == nullptr || impl_->context->default_window_icon.width == 0)
        return std::nullopt;
    return impl_->context->default_window_icon;
}

void Shell::request_exit(int code) {
    // The code is stored before the quit is posted, so run returns it once the loop ends; a later
    // call made before the quit runs replaces it.
    impl_->exit_code.store(code);
    shell::post_to_main(
        [impl = impl_.get()] { g_application_quit(G_APPLICATION(impl->app.get())); });
}
