/*
 * Takes pictures of a screen area over XCB, through a pool of MIT-SHM segments when the server has
 * SHM 1.2 or later, and otherwise through plain GetImage replies copied into a packet. grab()
 * files each take's damage under a new serial in a bounded history. grab_shared() then takes a
 * pooled segment, asks changed_since() what changed after the picture it holds, and fetches only
 * those rows, merged into spans by joined_spans(). The Pool is shared by the grabber and every
 * lent packet, so segments come back from the encoder's thread under its lock and are unmapped
 * only when the last holder lets go. A failed shared-memory attach drops the pool, and every later
 * grab is plain.
 */
#include "screen_grabber.h"

#include "av.h"
#include "c_handle.h"
#include "changed_rows.h"
#include "guard.h"
#include "screen_damage.h"
#include "x11.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mavu {
namespace {

// XCB hands out replies and errors allocated with malloc, so these holders release them through
// ::free.
template <class Reply> using ReplyPtr = CHandle<Reply, ::free>;

// Takes kept for bringing pooled segments up to date; a segment older than this is fetched
// whole. More than the pictures that can wait for the encoder at once.
constexpr std::size_t kHistory = 64;
// Rows between two changed spans that are fetched with them rather than in a request of their
// own.
constexpr int kJoinGap = 16;

// For example, error_code 8 on major 130, minor 4 gives "X error 8 (request 130.4)".
std::string x_error_text(const xcb_generic_error_t& error) {
    return "X error " + std::to_string(error.error_code) + " (request " +
           std::to_string(error.major_code) + "." + std::to_string(error.minor_code) + ")";
}

} // namespace

// Spans are half-open [first, last). Example with height 45 and gap 16: {(40,50),(0,10),(20,30)}
// is clipped to (40,45), sorted, and merged because 20 <= 10+16 and 40 <= 30+16, which leaves the
// single span (0,45).
std::vector<std::pair<int, int>> joined_spans(std::vector<std::pair<int, int>> spans, int height,
                                              int gap) {
    for (auto& [first, last] : spans) {
        // Clipping comes before the empty check, so a span wholly outside the area collapses to
        // first == last and is dropped.
        first = std::clamp(first, 0, height);
        last = std::clamp(last, 0, height);
    }
    std::erase_if(spans, [](const auto& span) { return span.first >= span.second; });
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int, int>> joined;
    for (const auto& span : spans) {
        // Because the spans are sorted by first, each one only needs comparing with the last
        // joined span; the max keeps a span that lies inside the previous one from shrinking it.
        if (!joined.empty() && span.first <= joined.back().second + gap) {
            joined.back().second = std::max(joined.back().second, span.second);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

struct ScreenGrabber::Segment {
    std::uint32_t id = 0;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // A segment with serial 0 gets everything from changed_since(), so it is fetched whole.
    std::uint64_t serial = 0; // of the picture it holds; 0 for none
};

// Segments not lent out to a packet. Packets give theirs back from the encoder's thread, and
// may outlive the grabber; the memory goes when the last of them does.
class ScreenGrabber::Pool : public std::enable_shared_from_this<Pool> {
public:
    // This runs only once the grabber and every Lent holder have dropped their references, so no
    // packet still points into these mappings.
    ~Pool() {
        for (Segment* segment : all_) {
            ::munmap(segment->data, segment->size);
            delete segment;
        }
    }

    Segment* take() {
        std::lock_guard guard(lock_);
        if (free_.empty()) {
            return nullptr;
        }
        // The segment given back last holds the newest picture, so the least to fetch.
        Segment* segment = free_.back();
        free_.pop_back();
        return segment;
    }

    // The adopted segment is only registered for unmapping here; it reaches free_ later, through
    // give().
    void adopt(Segment* segment) {
        std::lock_guard guard(lock_);
        all_.push_back(segment);
    }

    // A packet that owns the segment until the packet is freed.
    av::PacketPtr lend(Segment* segment) {
        av::PacketPtr packet = av::make_packet();
        // Lent's shared_ptr keeps the pool, and the mapping, alive for as long as the packet's
        // buffer lives, even after the grabber is destroyed.
        auto* owner = new Lent{shared_from_this(), segment};
        packet->buf = av_buffer_create(segment->data, segment->size, &Pool::give_back, owner, 0);
        if (packet->buf == nullptr) {
            delete owner;
            // When wrapping fails, the segment goes back to the free list instead of being lost.
            give(segment);
            throw std::bad_alloc();
        }
        packet->data = segment->data;
        packet->size = static_cast<int>(segment->size);
        return packet;
    }

    void give(Segment* segment) {
        std::lock_guard guard(lock_);
        free_.push_back(segment);
    }

private:
    struct Lent {
        std::shared_ptr<Pool> pool;
        Segment* segment;
    };
    // FFmpeg frees the packet's buffer through this. A segment that cannot be given back is
    // lost to the pool (it holds one fewer) and unmapped with it.
    static void give_back(void* opaque, std::uint8_t* /*data*/) noexcept {
        auto* lent = static_cast<Lent*>(opaque);
        // The handler ignores the message: this callback is noexcept, and a failed give only
        // leaves the segment in all_ for the destructor.
        guarded([lent] { lent->pool->give(lent->segment); }, [](std::string_view) {});
        delete lent;
    }

    std::mutex lock_;
    std::vector<Segment*> all_;
    std::vector<Segment*> free_;
};

ScreenGrabber::ScreenGrabber(xcb_connection_t* connection, const Area& area,
                             std::uint32_t drawable, AVPixelFormat format)
    : connection_(connection), area_(area), drawable_(drawable), format_(format) {}

ScreenGrabber::~ScreenGrabber() {
    damage_.reset();
    // The server lets go of the segments with the connection.
    xcb_disconnect(connection_);
}

std::expected<std::unique_ptr<ScreenGrabber>, std::string> ScreenGrabber::open(const Area& area) {
    const auto connected = x11::connect_screen(area.display_name, "to grab the screen");
    if (!connected) {
        return std::unexpected(connected.error());
    }
    xcb_connection_t* connection = connected->connection;
    // Until the grabber exists nothing else owns the connection, so each early failure must
    // disconnect it here.
    auto fail = [&](const std::string& message) {
        xcb_disconnect(connection);
        return std::unexpected(message);
    };
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t& screen = *connected->screen;

    std::uint32_t drawable = screen.root;
    std::uint8_t depth = screen.root_depth;
    if (area.window) {
        drawable = *area.window;
        ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
            connection, xcb_get_geometry(connection, drawable), nullptr));
        if (!geometry) {
            return fail("there is no window " + std::to_string(drawable));
        }
        depth = geometry->depth;
    }
    if (area.width < 1 || area.height < 1) {
        return fail("nothing to grab: the area is empty");
    }
    // Every desktop of this century: 24 or 32 bit colour in 32-bit pixels.
    int bits_per_pixel = 0;
    // The last format matching the depth wins. When none matches, bits_per_pixel stays 0 and the
    // check below refuses the display.
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            bits_per_pixel = formats.data->bits_per_pixel;
        }
    }
    if (depth < 24 || bits_per_pixel != 32) {
        return fail("cannot record a display of " + std::to_string(depth) + "-bit colour in " +
                    std::to_string(bits_per_pixel) + "-bit pixels");
    }
    const AVPixelFormat format = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST
                                     ? AV_PIX_FMT_BGR0
                                     : AV_PIX_FMT_0RGB;
    std::unique_ptr<ScreenGrabber> grabber(new ScreenGrabber(connection, area, drawable, format));

    // Shared memory needs the server on this machine and segments passed as descriptors.
    if (const auto* ext = xcb_get_extension_data(connection, &xcb_shm_id);
        ext != nullptr && ext->present != 0) {
        ReplyPtr<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
        // Attaching by descriptor needs SHM 1.2: version 1.1 is refused and 2.0 accepted.
        if (version && (version->major_version > 1 ||
                        (version->major_version == 1 && version->minor_version >= 2))) {
            grabber->pool_ = std::make_shared<Pool>();
        }
    }
    // A window has no damage watch, and watch() can return nothing. In both cases grab() takes
    // default ChangedRows, meaning everything.
    if (!area.window) {
        grabber->damage_ =
            ScreenDamage::watch(area.display_name, area.x, area.y, area.width, area.height);
    }
    return grabber;
}

ChangedRows ScreenGrabber::changed_since(std::uint64_t serial) const {
    // The history must still hold the take right after the segment's picture. With serials 10..73
    // kept, a segment of serial 9 is covered by takes 10..73, while one of serial 8 gets
    // everything because take 9 is gone.
    if (serial == 0 || history_.empty() || serial + 1 < history_.front().serial) {
        return {};
    }
    ChangedRows changed = ChangedRows::none();
    // Take k is measured just before grab k, so it covers changes between grabs k-1 and k; a
    // picture of serial s therefore needs every take after s. A segment holding the latest picture
    // sums nothing and fetches nothing.
    for (const Take& take : history_) {
        if (take.serial > serial) {
            changed.add(take.changed);
        }
    }
    return changed;
}

std::expected<ScreenGrabber::Picture, std::string> ScreenGrabber::grab() {
    // Taken before the grab: whatever changes after this shows in the next take, and is
    // fetched again then.
    ChangedRows take = damage_ ? damage_->take() : ChangedRows{};
    // The serial and history advance even when the grab then fails, so segments brought up to date
    // later still count that take's damage.
    ++serial_;
    history_.push_back({serial_, take});
    if (history_.size() > kHistory) {
        history_.erase(history_.begin());
    }
    // Damage piles up across failed grabs and is handed to the next picture that succeeds, after
    // which it starts again from none.
    unreported_.add(take);
    auto picture = pool_ ? grab_shared() : grab_plain();
    if (picture) {
        picture->changed = std::exchange(unreported_, ChangedRows::none());
    }
    return picture;
}

std::expected<ScreenGrabber::Picture, std::string>
ScreenGrabber::grab_shared() {
    if (xcb_connection_has_error(connection_) != 0) {
        return std::unexpected(std::string("the connection to the X display was lost"));
    }
    // For example, 1920 wide gives a stride of 7680 and, at 1080 rows, 8,294,400 bytes.
    const std::size_t size = static_cast<std::size_t>(stride()) * area_.height;
    Segment* segment = pool_->take();
    // A new segment is made only when every pooled one is lent out, so the pool grows to the most
    // pictures held at once.
    if (segment == nullptr) {
        const int fd = ::memfd_create("mavu-screen", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return std::unexpected("cannot make shared memory for the screen: " +
                                   std::string(std::strerror(errno)));
        }
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            ::close(fd);
            return std::unexpected("cannot map shared memory for the screen: " +
                                   std::string(std::strerror(errno)));
        }
        auto* made = new Segment{xcb_generate_id(connection_), static_cast<std::uint8_t*>(data),
                                 size, 0};
        // Adopting before the attach means that if the attach fails and the pool is reset, the
        // pool's destructor still unmaps this segment.
        pool_->adopt(made);
        // XCB hands the descriptor over and closes it.
        if (ReplyPtr<xcb_generic_error_t> error(xcb_request_check(
                connection_, xcb_shm_attach_fd_checked(connection_, made->id, fd, 0)));
            error) {
            // A server that cannot map our memory (another machine's) still sends pictures.
            pool_.reset();
            return grab_plain();
        }
        segment = made;
    }

    const ChangedRows stale = changed_since(segment->serial);
    std::vector<std::pair<int, int>> spans;
    if (stale.everything) {
        spans = {{0, area_.height}};
    } else {
        spans = joined_spans(stale.spans, area_.height, kJoinGap);
    }
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(spans.size());
    // Every request is sent before any reply is awaited, so all the spans cost one round trip.
    // Each span lands at first * stride, e.g. rows 100..130 at byte 768,000 for stride 7680, just
    // where a whole fetch would put them.
    for (const auto& [first, last] : spans) {
        cookies.push_back(xcb_shm_get_image(
            connection_, drawable_, static_cast<std::int16_t>(area_.x),
            static_cast<std::int16_t>(area_.y + first), static_cast<std::uint16_t>(area_.width),
            static_cast<std::uint16_t>(last - first), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id,
            static_cast<std::uint32_t>(first) * static_cast<std::uint32_t>(stride())));
    }
    std::string failure;
    // Every reply is read even after a failure so that none is left pending; only the first
    // failure's text is kept.
    for (const auto& cookie : cookies) {
        xcb_generic_error_t* raw = nullptr;
        ReplyPtr<xcb_shm_get_image_reply_t> reply(
            xcb_shm_get_image_reply(connection_, cookie, &raw));
        ReplyPtr<xcb_generic_error_t> error(raw);
        if (!reply && failure.empty()) {
            failure = error ? "cannot get the picture: " + x_error_text(*error)
                            : std::string("the connection to the X display was lost");
        }
    }
    if (!failure.empty()) {
        segment->serial = 0; // partly fetched: whole next time
        pool_->give(segment);
        return std::unexpected(failure);
    }
    segment->serial = serial_;
    // The empty change set is replaced by grab() with the accumulated damage.
    return Picture{pool_->lend(segment), {}};
}

std::expected<ScreenGrabber::Picture, std::string> ScreenGrabber::grab_plain() {
    xcb_generic_error_t* raw = nullptr;
    ReplyPtr<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_,
                      static_cast<std::int16_t>(area_.x), static_cast<std::int16_t>(area_.y),
                      static_cast<std::uint16_t>(area_.width),
                      static_cast<std::uint16_t>(area_.height), ~0U),
        &raw));
    ReplyPtr<xcb_generic_error_t> error(raw);
    if (!reply) {
        return std::unexpected(error ? "cannot get the picture: " + x_error_text(*error)
                                     : std::string("the connection to the X display was lost"));
    }
    const std::size_t size = static_cast<std::size_t>(stride()) * area_.height;
    // The reply is checked against the configured area before copying size bytes out of it.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) {
        return std::unexpected(std::string("the X server sent a picture of the wrong size"));
    }
    av::PacketPtr packet = av::make_packet();
    if (av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
        throw std::bad_alloc();
    }
    std::memcpy(packet->data, xcb_get_image_data(reply.get()), size);
    return Picture{std::move(packet), {}};
}

} // namespace mavu
