/*
 * Watches the root window through the X DAMAGE and XFIXES extensions and reports which rows of a
 * watched rectangle changed. watch connects, checks that both extensions exist, negotiates their
 * versions, and creates a damage object on the root window plus an empty region. On any failure it
 * closes the connection and returns null. take drains pending events, moves the accumulated damage
 * into the region, fetches the region's rectangles, and turns those that overlap the watched
 * columns into row spans relative to the rectangle's top. The object owns the connection and
 * closes it when destroyed.
 */
#include "screen_damage.h"

#include "c_handle.h"
#include "changed_rows.h"
#include "x11.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace mavu {
namespace {

// xcb returns replies in malloc'd memory, so they are released with free.
template <class Reply> using ReplyPtr = CHandle<Reply, ::free>;

} // namespace

std::unique_ptr<ScreenDamage> ScreenDamage::watch(const std::string& display_name, int x, int y,
                                                  int width, int height) {
    const auto connected = x11::connect_screen(display_name, "to watch the screen");
    if (!connected) {
        return nullptr;
    }
    xcb_connection_t* connection = connected->connection;
    // Every failure after connecting goes through this lambda so the connection is closed; its
    // nullptr converts to the empty unique_ptr.
    auto give_up = [&] {
        xcb_disconnect(connection);
        return nullptr;
    };
    const xcb_window_t root = connected->screen->root;

    const xcb_query_extension_reply_t* damage_ext =
        xcb_get_extension_data(connection, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes_ext =
        xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (damage_ext == nullptr || damage_ext->present == 0 || fixes_ext == nullptr ||
        fixes_ext->present == 0) {
        return give_up();
    }
    // Both extensions want the client's version before anything else.
    ReplyPtr<xcb_xfixes_query_version_reply_t> fixes(xcb_xfixes_query_version_reply(
        connection, xcb_xfixes_query_version(connection, 2, 0), nullptr));
    ReplyPtr<xcb_damage_query_version_reply_t> damage_version(xcb_damage_query_version_reply(
        connection, xcb_damage_query_version(connection, 1, 1), nullptr));
    // The code requires XFIXES major version 2 or later, and stops if either version reply failed.
    if (!fixes || !damage_version || fixes->major_version < 2) {
        return give_up();
    }
    const std::uint32_t damage = xcb_generate_id(connection);
    const std::uint32_t region = xcb_generate_id(connection);
    // One notification when the first change comes after a look; the region says what changed.
    xcb_void_cookie_t created =
        xcb_damage_create_checked(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // The region starts with zero rectangles.
    xcb_void_cookie_t made = xcb_xfixes_create_region_checked(connection, region, 0, nullptr);
    // The two checked requests are examined in order, and only the first error found is freed and
    // acted on.
    xcb_generic_error_t* error = xcb_request_check(connection, created);
    if (error == nullptr) {
        error = xcb_request_check(connection, made);
    }
    if (error != nullptr) {
        std::free(error);
        return give_up();
    }
    return std::unique_ptr<ScreenDamage>(
        new ScreenDamage(connection, damage, region, x, y, width, height));
}

ScreenDamage::~ScreenDamage() {
    xcb_disconnect(connection_);
}

ChangedRows ScreenDamage::take() {
    // The notifications only say that something changed since the last look.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // Events are discarded unread.
        std::free(event);
    }
    // Empties the damage and hands what it held to the region, in one step on the server.
    xcb_damage_subtract(connection_, damage_, XCB_NONE, region_);
    // Waiting for this reply also sends the subtract request queued just before it.
    ReplyPtr<xcb_xfixes_fetch_region_reply_t> reply(xcb_xfixes_fetch_region_reply(
        connection_, xcb_xfixes_fetch_region(connection_, region_), nullptr));
    if (!reply) {
        // A failed fetch returns a default-constructed ChangedRows without looking at any
        // rectangles.
        return {};
    }
    ChangedRows changed = ChangedRows::none();
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    for (int i = 0; i < count; ++i) {
        const xcb_rectangle_t& r = rects[i];
        // Only the horizontal overlap is tested here; the column range is not kept in the result.
        if (r.x + r.width <= x_ || r.x >= x_ + width_) {
            continue;
        }
        // Example: with y_ = 100 and height_ = 50, a rectangle at y 90 with height 20 gives the
        // span [0, 10). A rectangle lying wholly above or below the watched area gives top >=
        // bottom and is dropped.
        const int top = std::max(0, r.y - y_);
        const int bottom = std::min(height_, r.y + r.height - y_);
        if (top < bottom) {
            // Spans from different rectangles are appended as they come and are not merged here.
            changed.spans.emplace_back(top, bottom);
        }
    }
    return changed;
}

} // namespace mavu
