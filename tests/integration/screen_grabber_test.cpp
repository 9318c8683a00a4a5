// The capture helper's screen grabber against a real X server: pictures fetched in part, into
// segments that held older pictures, must equal the screen as a plain whole fetch shows it.
#include "screen_grabber.h"
#include "xvfb_server.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros (None, Bool) would take.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>

namespace {

using mavu::ChangedRows;
using mavu::ScreenGrabber;

struct Paint {
    int x, y, width, height;
    unsigned long color;
};

class ScreenGrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = XvfbServer::start("320x240x24");
        ASSERT_TRUE(xvfb);
        display = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(display, nullptr);
        gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    }
    void TearDown() override {
        if (display != nullptr) {
            XFreeGC(display, gc);
            XCloseDisplay(display);
        }
    }

    // Drawn on the root window and done when this returns.
    void paint(const Paint& p) {
        XSetForeground(display, gc, p.color);
        XFillRectangle(display, DefaultRootWindow(display), gc, p.x, p.y,
                       static_cast<unsigned>(p.width), static_cast<unsigned>(p.height));
        XSync(display, False);
    }

    // Rows of the area whose pixels differ from the screen as a whole fetch shows it now.
    std::vector<int> differing_rows(const ScreenGrabber::Picture& picture, int x, int y, int width,
                                    int height) {
        XImage* image = XGetImage(display, DefaultRootWindow(display), x, y,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        std::vector<int> rows;
        if (image == nullptr) {
            ADD_FAILURE() << "no reference picture";
            return rows;
        }
        for (int row = 0; row < height; ++row) {
            for (int col = 0; col < width; ++col) {
                std::uint32_t got = 0;
                std::memcpy(&got, picture.packet->data + row * width * 4 + col * 4, 4);
                const auto want = static_cast<std::uint32_t>(XGetPixel(image, col, row));
                if ((got & 0xffffffu) != (want & 0xffffffu)) {
                    rows.push_back(row);
                    break;
                }
            }
        }
        XDestroyImage(image);
        return rows;
    }

    std::unique_ptr<XvfbServer> xvfb;
    Display* display = nullptr;
    GC gc{};
};

bool covers(const ChangedRows& changed, int first, int last) {
    if (changed.everything) return true;
    for (int row = first; row < last; ++row) {
        bool found = false;
        for (const auto& [a, b] : changed.spans) found = found || (row >= a && row < b);
        if (!found) return false;
    }
    return true;
}

// Pictures are kept back a while, as the encoder's queue does, so the grabber works with
// several segments and brings old ones up to date; every picture is the screen as it was, and
// says which rows changed.
TEST_F(ScreenGrabberTest, PartialFetchesGiveTheWholeScreenAndTellWhatChanged) {
    constexpr int kX = 16, kY = 8, kWidth = 256, kHeight = 200;
    auto grabber = ScreenGrabber::open({xvfb->display(), std::nullopt, kX, kY, kWidth, kHeight});
    ASSERT_TRUE(grabber) << grabber.error();
    EXPECT_TRUE((*grabber)->shared_memory());
    EXPECT_EQ((*grabber)->stride(), kWidth * 4);

    std::mt19937 random(7);
    std::deque<ScreenGrabber::Picture> held;
    for (int step = 0; step < 60; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::optional<Paint> painted;
        if (step % 5 != 4) { // every fifth grab sees a still screen
            const int height = 1 + static_cast<int>(random() % 40);
            painted = Paint{static_cast<int>(random() % 300), static_cast<int>(random() % 230),
                            1 + static_cast<int>(random() % 100), height,
                            static_cast<unsigned long>(random() & 0xffffff)};
            paint(*painted);
        }
        auto picture = (*grabber)->grab();
        ASSERT_TRUE(picture) << picture.error();
        EXPECT_EQ(differing_rows(*picture, kX, kY, kWidth, kHeight), std::vector<int>{});
        if (step == 0) {
            EXPECT_TRUE(picture->changed.everything) << "a first picture has no history";
        } else if (!painted) {
            EXPECT_FALSE(picture->changed.everything);
            EXPECT_TRUE(picture->changed.spans.empty());
        } else if (painted->x < kX + kWidth && painted->x + painted->width > kX) {
            EXPECT_TRUE(covers(picture->changed, std::max(0, painted->y - kY),
                               std::min(kHeight, painted->y + painted->height - kY)));
        }
        held.push_back(std::move(*picture));
        // Between one and five pictures out at once.
        while (held.size() > 1 + static_cast<std::size_t>(step % 5)) held.pop_front();
    }
}

TEST(JoinedSpans, SortsJoinsNearOnesAndClips) {
    struct Case {
        std::vector<std::pair<int, int>> spans;
        std::vector<std::pair<int, int>> joined;
    };
    const Case cases[] = {
        {{}, {}},
        {{{10, 20}}, {{10, 20}}},
        {{{50, 60}, {10, 20}}, {{10, 20}, {50, 60}}},     // sorted
        {{{10, 20}, {15, 30}}, {{10, 30}}},               // overlapping
        {{{10, 20}, {24, 30}}, {{10, 30}}},               // within the gap
        {{{10, 20}, {26, 30}}, {{10, 20}, {26, 30}}},     // beyond it
        {{{-5, 3}, {95, 120}}, {{0, 3}, {95, 100}}},      // clipped to the picture
        {{{100, 110}, {7, 7}, {-9, -1}}, {}},             // outside or empty
        {{{10, 40}, {12, 14}}, {{10, 40}}},               // inside another
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mavu::joined_spans(c.spans, 100, 5), c.joined);
    }
}

} // namespace
