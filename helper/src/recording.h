#pragma once

#include "monitor.h"
#include "options.h"

#include <expected>
#include <string>

namespace mavu {

// Records until SIGTERM and returns the exit status.
int run_recording(const RecordOptions& options);

// The part of the root window a recording reads, from the mode, display and crop.
struct CaptureRegion {
    std::uint32_t display_id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
// `crop` is relative to the monitor; it is clipped to the monitor and its size rounded down
// to even numbers.
std::expected<CaptureRegion, std::string> region_for(const Monitor& monitor,
                                                     const std::optional<Crop>& crop);

} // namespace mavu
