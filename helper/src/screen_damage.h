#pragma once

#include "changed_rows.h"

#include <cstdint>
#include <memory>
#include <string>

struct xcb_connection_t;

namespace mavu {

// What changed in a rectangle of the screen between two looks, from the X server's damage
// reports on the root window: drawing by any client, window moves and exposures alike. On a
// connection of its own (XCB, which reports a lost server instead of ending the process).
class ScreenDamage {
public:
    // Nothing when the server has no DAMAGE or XFIXES extension.
    static std::unique_ptr<ScreenDamage> watch(const std::string& display_name, int x, int y,
                                               int width, int height);
    ~ScreenDamage();
    ScreenDamage(const ScreenDamage&) = delete;
    ScreenDamage& operator=(const ScreenDamage&) = delete;

    // Rows of the rectangle, relative to its top, that changed since the last look (since
    // watch() for the first one); everything when the server cannot tell.
    ChangedRows take();

private:
    ScreenDamage(xcb_connection_t* connection, std::uint32_t damage, std::uint32_t region, int x,
                 int y, int width, int height)
        : connection_(connection), damage_(damage), region_(region), x_(x), y_(y), width_(width),
          height_(height) {}
    xcb_connection_t* connection_;
    std::uint32_t damage_;
    std::uint32_t region_;
    int x_, y_, width_, height_;
};

} // namespace mavu
