#include "recorder/cursor.h"

#include "log.h"
#include "platform.h"
#include "types.h"
#include "util/process.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fmt/core.h>
#include <memory>
#include <optional>
#include <ratio>
#include <thread>
#include <utility>
#include <vector>

namespace recorder::cursor {

namespace {

// Comparison order: the first row whose image equals the current cursor's gives the shape.
constexpr std::array<std::pair<StandardCursor, CursorShape>, 14> FINGERPRINT_TABLE{{
    {StandardCursor::Arrow, CursorShape::Arrow},
    {StandardCursor::IBeam, CursorShape::IBeam},
    {StandardCursor::PointingHand, CursorShape::PointingHand},
    {StandardCursor::Crosshair, CursorShape::Crosshair},
    {StandardCursor::OpenHand, CursorShape::OpenHand},
    {StandardCursor::ClosedHand, CursorShape::ClosedHand},
    {StandardCursor::ResizeLeft, CursorShape::ResizeLeft},
    {StandardCursor::ResizeRight, CursorShape::ResizeRight},
    {StandardCursor::ResizeUp, CursorShape::ResizeUp},
    {StandardCursor::ResizeDown, CursorShape::ResizeDown},
    {StandardCursor::ResizeLeftRight, CursorShape::ResizeLeftRight},
    {StandardCursor::ResizeUpDown, CursorShape::ResizeUpDown},
    {StandardCursor::OperationNotAllowed, CursorShape::NotAllowed},
    {StandardCursor::ContextualMenu, CursorShape::ContextualMenu},
}};

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void build_fingerprints(Platform& platform) {
    auto fingerprints = CURSOR_FINGERPRINTS.lock();
    if (fingerprints->has_value()) return;
    std::vector<Fingerprint> built;
    for (auto [standard, shape] : FINGERPRINT_TABLE)
        if (auto image = platform.standard_cursor_image(standard))
            built.emplace_back(std::move(*image), shape);
    log_info(fmt::format("[cursor] built {} fingerprints", built.size()));
    *fingerprints = std::move(built);
}

// The last image recognised and its shape: the platform hands out the same image object until
// the cursor changes, so an unchanged cursor is not compared again. Guarded by
// CURSOR_FINGERPRINTS, whose contents it was recognised against.
struct Recognised {
    std::shared_ptr<const std::vector<std::uint8_t>> image;
    CursorShape shape = CursorShape::Arrow;
};
Recognised LAST_RECOGNISED;

// Counted by the sampler thread after every pass; read through sampling_passes(). Atomic.
std::atomic<std::uint64_t> SAMPLING_PASSES{0};

CursorShape get_cursor_shape(Platform& platform) {
    auto current = platform.current_cursor_image();
    if (!current) return CursorShape::Arrow;
    auto fingerprints = CURSOR_FINGERPRINTS.lock();
    if (!fingerprints->has_value()) return CursorShape::Arrow;
    if (LAST_RECOGNISED.image == current) return LAST_RECOGNISED.shape;
    CursorShape found = CursorShape::Arrow;
    for (const auto& [bytes, shape] : **fingerprints)
        if (bytes.size() == current->size() && bytes == *current) {
            found = shape;
            break;
        }
    LAST_RECOGNISED = {std::move(current), found};
    return found;
}

} // namespace

void start_tracking(Platform& platform, std::chrono::milliseconds sample_period) {
    EVENTS.lock()->clear();
    // One sample that is not kept, before the clock starts: it loads what a first sample would
    // (the standard cursors' images, those at the size the current cursor is drawn at, the
    // desktop connection). The sampler holds the clock for a whole sample and the first video
    // frame reads the clock, so a load in the first sample would shift the whole track.
    get_cursor_state(platform);
    START_TIME.set(std::chrono::steady_clock::now());
    TRACKING.exchange(true);
    PAUSED.exchange(false);
    spawn_thread([&platform, sample_period] { cursor_sampling_loop(platform, sample_period); });
}

std::vector<CursorEvent> stop_tracking(std::chrono::milliseconds settle) {
    TRACKING.exchange(false);
    // The sampler is not joined: it ends at its next look at TRACKING.
    std::this_thread::sleep_for(settle);
    std::vector<CursorEvent> events = EVENTS.take();
    START_TIME.set(std::nullopt);
    return events;
}

std::uint64_t sampling_passes() {
    return SAMPLING_PASSES.load();
}

double elapsed_ms() {
    auto start = START_TIME.lock();
    return start->has_value() ? ms_since(**start) : 0.0;
}

void cursor_sampling_loop(Platform& platform, std::chrono::milliseconds sample_period) {
    CursorShape previous = CursorShape::Unknown;
    while (TRACKING.load()) {
        if (!PAUSED.load()) {
            // Held for the whole sample, so the clock's zero cannot change under it.
            auto start = START_TIME.lock();
            if (start->has_value()) {
                double t = ms_since(**start);
                CursorState state = get_cursor_state(platform);
                if (state.shape != previous) {
                    log_info(fmt::format("[cursor] shape changed: {} ({}) at {:.0f}ms",
                                         cursor_shape_name(state.shape),
                                         static_cast<int>(state.shape), t));
                    previous = state.shape;
                }
                EVENTS.lock()->push_back({t, state.x, state.y, state.shape, state.pressed});
            }
        }
        SAMPLING_PASSES.fetch_add(1);
        platform.wait_between_samples(sample_period);
    }
}

CursorState get_cursor_state(Platform& platform) {
    auto pointer = platform.pointer_state();
    if (!pointer) return {};
    build_fingerprints(platform);
    return {pointer->x, pointer->y, pointer->left_pressed, get_cursor_shape(platform)};
}

} // namespace recorder::cursor
