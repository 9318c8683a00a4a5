/*
 * Lists the V4L2 capture devices. It scans /dev for entries named "video" followed by a number,
 * opens each one and asks for its capabilities. Nodes that cannot capture video are left out, and
 * the rest are returned with path and card name, sorted by that number.
 */
#include "cameras.h"

#include "signals.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/videodev2.h>
#include <optional>
#include <string.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <system_error>
#include <utility>
#include <vector>

namespace mavu {
namespace {

// "video2" gives 2; "video", "videos" and "video2a" give nothing, because from_chars must use up
// everything after the prefix.
std::optional<int> video_number(const std::string& filename) {
    constexpr std::string_view prefix = "video";
    if (!filename.starts_with(prefix) || filename.size() == prefix.size()) {
        return std::nullopt;
    }
    int number = 0;
    const char* first = filename.data() + prefix.size();
    const char* last = filename.data() + filename.size();
    auto [ptr, ec] = std::from_chars(first, last, number);
    if (ec != std::errc{} || ptr != last) {
        return std::nullopt;
    }
    return number;
}

} // namespace

std::vector<CameraDevice> list_cameras() {
    std::vector<std::pair<int, CameraDevice>> found;
    std::error_code ec;
    // With the error code, an unreadable /dev yields an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const auto number = video_number(entry.path().filename().string());
        if (!number) {
            continue;
        }
        // A node that cannot be opened, or that refuses the capability query below, is skipped.
        UniqueFd fd(::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        v4l2_capability caps{};
        if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps) < 0) {
            continue;
        }
        // A webcam often has a second node for metadata only; it must not be offered.
        const std::uint32_t node_caps =
            (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
        // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node alone, while
        // capabilities covers the whole device.
        if ((node_caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
            continue;
        }
        // card is a fixed-size array that need not end in NUL, so its length is bounded by the
        // array's size.
        std::string name(reinterpret_cast<const char*>(caps.card),
                         strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card));
        found.push_back({*number, {entry.path().string(), name}});
    }
    // Sorting by number puts video10 after video2, where the names' string order would not.
    std::ranges::sort(found, {}, &std::pair<int, CameraDevice>::first);
    std::vector<CameraDevice> cameras;
    cameras.reserve(found.size());
    for (auto& [number, camera] : found) {
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

} // namespace mavu
