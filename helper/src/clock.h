#pragma once

#include <cstdint>
#include <ctime>

namespace mavu {

// Every capture path stamps its data with this clock so video, audio and webcam line up.
inline std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace mavu
