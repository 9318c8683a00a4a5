#include "mic_monitor.h"

#include "options.h"
#include "output.h"
#include "pulse.h"
#include "signals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace mavu {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr int kLevelsPerSecond = 20;

} // namespace

double LevelMeter::level() const {
    return std::clamp(std::sqrt(sum_ / static_cast<double>(count_)), 0.0, 1.0);
}

std::string level_line(double rms) {
    char text[32];
    std::snprintf(text, sizeof text, "MIC_LEVEL:%.4f", std::clamp(rms, 0.0, 1.0));
    return text;
}

int run_mic_monitor(const MicMonitorOptions& options) {
    auto signals = StopSignals::install();
    auto wakeup = Wakeup::create();
    if (!signals || !wakeup) {
        warn(!signals ? signals.error() : wakeup.error());
        return 1;
    }
    auto client = pulse::Client::connect("mavu-capture level meter", 2s);
    if (!client) {
        warn(client.error());
        return 1;
    }

    // Levels are computed on the client's thread as the sound arrives. Once nobody reads them
    // (the program has ended without stopping the meter; SIGPIPE is ignored), the meter ends
    // rather than hold the microphone for no one.
    LevelMeter meter(kRate / kLevelsPerSecond);
    std::atomic<bool> lost{false};
    auto stream = (*client)->record(
        options.device.value_or(""), 1, kRate, 50ms,
        [&meter, &wakeup](std::int64_t, std::span<const float> samples) {
            meter.add(samples, [&wakeup](double rms) {
                if (!emit_line(level_line(rms))) {
                    wakeup->notify();
                }
            });
        },
        [&](const std::string& reason) {
            warn(reason);
            lost.store(true);
            wakeup->notify();
        });
    if (!stream) {
        warn(stream.error());
        return 1;
    }
    wait_for_stop(*signals, *wakeup);
    stream->reset();
    return lost.load() ? 1 : 0;
}

} // namespace mavu
