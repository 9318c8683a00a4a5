#pragma once

#include "av.h"
#include "changed_rows.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace mavu {

class ScreenDamage;

// Pictures of a rectangle of the root window, or of a whole window, as packed 32-bit pixels,
// on an XCB connection of its own (a lost server fails the grabs instead of ending the
// process).
//
// Pictures go through shared memory (MIT-SHM, segments handed over as file descriptors) into a
// small pool of segments that the packets own in turn, so no picture is copied on the client.
// On the root window the X server's damage reports say which rows changed; a segment taken
// from the pool is brought up to date by fetching only the rows that changed since the picture
// it holds, and a screen where nothing moved costs no transfer at all. A window, or a server
// without shared memory, is fetched whole every time.
class ScreenGrabber {
public:
    struct Area {
        std::string display_name;
        std::optional<std::uint32_t> window; // its whole picture, from its top-left corner
        int x = 0;                           // otherwise a rectangle of the root window
        int y = 0;
        int width = 0;
        int height = 0;
    };

    struct Picture {
        av::PacketPtr packet; // rows of stride() bytes, height() of them
        // Rows that differ from the last picture returned: everything for a window.
        ChangedRows changed;
    };

    static std::expected<std::unique_ptr<ScreenGrabber>, std::string> open(const Area& area);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    int stride() const { return area_.width * 4; }
    AVPixelFormat format() const { return format_; }
    bool shared_memory() const { return pool_ != nullptr; }

    // The picture as it is now. Fails while the window is unmapped, gone or smaller than it
    // was, and once the server is gone; the next grab tries again.
    std::expected<Picture, std::string> grab();

private:
    class Pool;
    struct Segment;

    ScreenGrabber(xcb_connection_t* connection, const Area& area, std::uint32_t drawable,
                  AVPixelFormat format);
    std::expected<Picture, std::string> grab_shared();
    std::expected<Picture, std::string> grab_plain();
    // What changed after the picture with this serial; everything for one too old to tell.
    ChangedRows changed_since(std::uint64_t serial) const;

    xcb_connection_t* connection_;
    Area area_;
    std::uint32_t drawable_;
    AVPixelFormat format_;
    std::shared_ptr<Pool> pool_; // none without shared memory
    std::unique_ptr<ScreenDamage> damage_;
    std::uint64_t serial_ = 0; // of the last grab
    // The damage taken before each of the last grabs, by serial.
    struct Take {
        std::uint64_t serial;
        ChangedRows changed;
    };
    std::vector<Take> history_;
    // Changes not yet reported with a picture: those of grabs that failed, and everything
    // before the first picture.
    ChangedRows unreported_;
};

// Spans sorted and joined where they overlap or lie within `gap` rows of each other, clipped
// to [0, height).
std::vector<std::pair<int, int>> joined_spans(std::vector<std::pair<int, int>> spans, int height,
                                              int gap);

} // namespace mavu
