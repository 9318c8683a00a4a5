// The access list of the shell's built-in page commands. The program's own commands go through
// the dispatcher and are not governed by it.

#include "page_bridge/context.h"

#include "window_labels.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Each group lists full names in module:command form; grants compares whole names, so a prefix
// such as "app:" grants nothing by itself.
constexpr std::array APPLICATION{
    "app:name"sv,          "app:version"sv,      "app:identifier"sv,      "app:bundle_type"sv,
    "app:shell_version"sv, "app:add_listener"sv, "app:remove_listener"sv,
};

constexpr std::array EVENTS{
    "event:emit"sv,
    "event:emit_to"sv,
    "event:listen"sv,
    "event:unlisten"sv,
};

constexpr std::array IMAGES{
    "image:new"sv, "image:from_bytes"sv, "image:from_path"sv, "image:rgba"sv, "image:size"sv,
};

constexpr std::array MENUS{
    "menu:new"sv,
    "menu:create_default"sv,
    "menu:append"sv,
    "menu:prepend"sv,
    "menu:insert"sv,
    "menu:remove"sv,
    "menu:remove_at"sv,
    "menu:items"sv,
    "menu:get"sv,
    "menu:popup"sv,
    "menu:set_as_app_menu"sv,
    "menu:set_as_window_menu"sv,
    "menu:set_as_help_menu"sv,
    "menu:set_as_windows_menu"sv,
    "menu:text"sv,
    "menu:set_text"sv,
    "menu:is_enabled"sv,
    "menu:set_enabled"sv,
    "menu:is_checked"sv,
    "menu:set_checked"sv,
    "menu:set_accelerator"sv,
    "menu:set_icon"sv,
};

constexpr std::array PATHS{
    "path:resolve_directory"sv, "path:resolve"sv, "path:normalize"sv, "path:join"sv,
    "path:dirname"sv,           "path:extname"sv, "path:basename"sv,  "path:is_absolute"sv,
};

constexpr std::array RESOURCES{"resources:close"sv};

constexpr std::array OPEN{"opener:open"sv};

constexpr std::array TRAY{
    "tray:new"sv,
    "tray:get_by_id"sv,
    "tray:remove_by_id"sv,
    "tray:set_icon"sv,
    "tray:set_icon_as_template"sv,
    "tray:set_menu"sv,
    "tray:set_show_menu_on_left_click"sv,
    "tray:set_title"sv,
    "tray:set_tooltip"sv,
    "tray:set_visible"sv,
    "tray:set_temp_dir_path"sv,
};

constexpr std::array WEBVIEWS{
    "webview:list"sv,
    "webview:position"sv,
    "webview:size"sv,
    "webview:toggle_devtools"sv,
};

// Apart from internal_toggle_maximize, this group holds only queries; it contains no setter such
// as a resize or close command.
constexpr std::array WINDOWS{
    "window:list"sv,
    "window:inner_position"sv,
    "window:outer_position"sv,
    "window:inner_size"sv,
    "window:outer_size"sv,
    "window:current_monitor"sv,
    "window:primary_monitor"sv,
    "window:monitor_from_point"sv,
    "window:available_monitors"sv,
    "window:cursor_position"sv,
    "window:scale_factor"sv,
    "window:theme"sv,
    "window:title"sv,
    "window:is_always_on_top"sv,
    "window:is_closable"sv,
    "window:is_decorated"sv,
    "window:is_enabled"sv,
    "window:is_focused"sv,
    "window:is_fullscreen"sv,
    "window:is_maximizable"sv,
    "window:is_maximized"sv,
    "window:is_minimizable"sv,
    "window:is_minimized"sv,
    "window:is_resizable"sv,
    "window:is_visible"sv,
    "window:internal_toggle_maximize"sv,
};

// Group names are labels only: page_command_allowed never looks at them, and a command counts as
// granted if it appears in any group.
constexpr std::array GROUPS{
    CapabilityGroup{"application", APPLICATION},
    CapabilityGroup{"events", EVENTS},
    CapabilityGroup{"images", IMAGES},
    CapabilityGroup{"menus", MENUS},
    CapabilityGroup{"paths", PATHS},
    CapabilityGroup{"resources", RESOURCES},
    CapabilityGroup{"open", OPEN},
    CapabilityGroup{"tray", TRAY},
    CapabilityGroup{"web views", WEBVIEWS},
    CapabilityGroup{"windows", WINDOWS},
};

// The sign-in and log windows get nothing: the first shows the service's page, the second
// needs only the program's own commands.
constexpr std::array<std::string_view, 3> WINDOW_LABELS{labels::TOOLBAR, labels::OVERLAY,
                                                        labels::STUDIO};

// remote_pages is false, so page_command_allowed refuses any page not served from the asset map
// before it checks the window.
constexpr PageCapability PAGE_CAPABILITY{WINDOW_LABELS, GROUPS, false};

} // namespace

// Searches the groups in turn, 89 names in all; the first match decides, and a name listed twice
// changes nothing.
bool PageCapability::grants(std::string_view command) const {
    return std::ranges::any_of(groups, [&](const CapabilityGroup& group) {
        return std::ranges::find(group.commands, command) != group.commands.end();
    });
}

const PageCapability& page_capability() {
    return PAGE_CAPABILITY;
}

// The checks run in order: origin, window, then command. For example, the studio window's local
// page calling "window:title" passes all three, while the same call from the log window fails at
// the window check.
bool page_command_allowed(std::string_view window_label, bool local_page,
                          std::string_view command) {
    const PageCapability& grant = page_capability();
    if (!local_page && !grant.remote_pages) return false;
    // Labels must match exactly, so any window other than toolbar, overlay or studio gets nothing.
    if (std::ranges::find(grant.windows, window_label) == grant.windows.end()) return false;
    return grant.grants(command);
}
