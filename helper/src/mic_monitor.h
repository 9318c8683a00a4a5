#pragma once

#include "options.h"

#include <cstdint>
#include <span>
#include <string>

namespace mavu {

// Prints "MIC_LEVEL:<rms>" about twenty times a second until SIGTERM.
int run_mic_monitor(const MicMonitorOptions& options);

// Collects samples and yields the RMS of every full block.
class LevelMeter {
public:
    explicit LevelMeter(std::size_t block) : block_(block) {}

    // Calls `report(rms)` for each block completed by `samples`.
    template <class Report> void add(std::span<const float> samples, Report&& report) {
        for (float sample : samples) {
            sum_ += static_cast<double>(sample) * sample;
            if (++count_ == block_) {
                report(level());
                sum_ = 0;
                count_ = 0;
            }
        }
    }

private:
    double level() const;
    std::size_t block_;
    double sum_ = 0;
    std::size_t count_ = 0;
};

// "MIC_LEVEL:0.3536": fixed notation, never an exponent.
std::string level_line(double rms);

} // namespace mavu
