// Stand-ins until the window helpers of the shell modules are linked in.
#include "commands/studio_window.h"

namespace {
// A normal managed window that can have a full-screen workspace of its own.
constexpr unsigned STUDIO_COLLECTION_BEHAVIOR = 132;
} // namespace

__attribute__((weak)) void set_studio_collection_behavior(App& app, const std::string& label) {
    app.handle.run_on_main_sync([&] {
        if (auto window = app.handle.native_window(label))
            app.platform.set_collection_behavior(*window, STUDIO_COLLECTION_BEHAVIOR);
    });
}

__attribute__((weak)) void restore_toolbar_on_close(App& app) {
    if (!app.handle.window_exists("toolbar")) return;
    app.handle.show_window("toolbar");
    app.handle.focus_window("toolbar");
}
