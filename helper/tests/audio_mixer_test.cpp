#include "audio_mixer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mavu {
namespace {

// One channel at 1000 Hz: a frame is a millisecond, which keeps the arithmetic readable.
constexpr int kRate = 1000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kOrigin = 5'000 * kMs;

AudioMixer make_mixer(int sources) {
    AudioMixer mixer(1, kRate, sources, {/*drift_tolerance=*/40, /*max_lag=*/300});
    mixer.set_origin(kOrigin);
    return mixer;
}

std::vector<float> constant(std::size_t frames, float value) {
    return std::vector<float>(frames, value);
}

// Where each run of equal values starts, as (position, value) pairs.
std::vector<std::pair<std::int64_t, float>> runs(const std::vector<float>& mix) {
    std::vector<std::pair<std::int64_t, float>> out;
    for (std::size_t i = 0; i < mix.size(); ++i) {
        if (out.empty() || out.back().second != mix[i]) {
            out.push_back({static_cast<std::int64_t>(i), mix[i]});
        }
    }
    return out;
}

TEST(AudioMixer, FollowsTheSampleCountThroughTimeStampJitter) {
    AudioMixer mixer = make_mixer(1);
    // Chunks of 10 frames whose stamps wobble by up to 15 ms: no frame is lost or repeated.
    const std::int64_t wobble[] = {0, 12, -9, 15, -15, 3};
    for (int i = 0; i < 6; ++i) {
        mixer.add(0, kOrigin + (i * 10 + wobble[i]) * kMs, constant(10, 0.1F * (i + 1)));
    }
    const auto mix = mixer.take(60);
    for (int i = 0; i < 60; ++i) {
        const int chunk = i / 10;
        EXPECT_FLOAT_EQ(mix[i], 0.1F * (chunk + 1)) << "frame " << i;
    }
    EXPECT_EQ(mixer.stats(0).padded, 0);
    EXPECT_EQ(mixer.stats(0).dropped, 0);
}

TEST(AudioMixer, PadsSilenceForAStallAndDropsAnOverrun) {
    AudioMixer mixer = make_mixer(1);
    mixer.add(0, kOrigin, constant(100, 0.5F));
    // The source stalled for 100 ms: its next chunk is stamped at 200 instead of 100.
    mixer.add(0, kOrigin + 200 * kMs, constant(100, 0.25F));
    // Then it delivers a chunk stamped 60 ms before where the count has got to (300).
    mixer.add(0, kOrigin + 240 * kMs, constant(100, 0.75F));
    const auto mix = mixer.take(340);
    const std::vector<std::pair<std::int64_t, float>> expected = {
        {0, 0.5F}, {100, 0.0F}, {200, 0.25F}, {300, 0.75F}};
    EXPECT_EQ(runs(mix), expected);
    EXPECT_EQ(mixer.stats(0).padded, 100);
    EXPECT_EQ(mixer.stats(0).dropped, 60);
}

TEST(AudioMixer, SumsSourcesAndClipsTheSum) {
    AudioMixer mixer = make_mixer(2);
    mixer.add(0, kOrigin, constant(20, 0.25F));
    mixer.add(1, kOrigin + 10 * kMs, constant(10, 0.5F));
    mixer.add(0, kOrigin + 20 * kMs, constant(10, 0.75F));
    mixer.add(1, kOrigin + 20 * kMs, constant(10, 0.75F));
    const auto mix = mixer.take(30);
    const std::vector<std::pair<std::int64_t, float>> expected = {
        {0, 0.25F}, {10, 0.75F}, {20, 1.0F}};
    EXPECT_EQ(runs(mix), expected);
}

TEST(AudioMixer, SoundBeforeTheOriginIsLeftOut) {
    AudioMixer mixer = make_mixer(1);
    mixer.add(0, kOrigin - 30 * kMs, constant(50, 0.5F));
    EXPECT_EQ(mixer.ready_until(20), 20);
    const auto mix = mixer.take(30);
    const std::vector<std::pair<std::int64_t, float>> expected = {{0, 0.5F}, {20, 0.0F}};
    EXPECT_EQ(runs(mix), expected);
}

TEST(AudioMixer, ALaggingSourceHoldsTheMixBackOnlyUpToTheLimit) {
    AudioMixer mixer = make_mixer(2);
    mixer.add(0, kOrigin, constant(1000, 0.5F));
    mixer.add(1, kOrigin, constant(100, 0.25F));
    // Source 1 has delivered 100 frames; real time is at 1000 and the lag limit is 300.
    EXPECT_EQ(mixer.ready_until(350), 100);
    EXPECT_EQ(mixer.ready_until(1000), 700);
    EXPECT_FALSE(mixer.delivered(700));

    const auto first = mixer.take(700);
    EXPECT_EQ(runs(first), (std::vector<std::pair<std::int64_t, float>>{{0, 0.75F}, {100, 0.5F}}));
    // Its late sound for a stretch already taken is discarded; the rest still counts.
    mixer.add(1, kOrigin + 100 * kMs, constant(700, 0.25F));
    EXPECT_TRUE(mixer.delivered(800));
    const auto second = mixer.take(100);
    EXPECT_EQ(runs(second), (std::vector<std::pair<std::int64_t, float>>{{0, 0.75F}}));
}

TEST(AudioMixer, ASourceIsPlacedByItsSettledTimeStamps) {
    AudioMixer mixer(1, kRate, 1, {/*drift_tolerance=*/10, /*max_lag=*/300, /*settle=*/40});
    mixer.set_origin(kOrigin);
    // Chunks really start at 100, 110, 120, ...; the first stamps run early by a latency
    // figure that has not caught up yet (60, 40, 20 ms), as when a stream starts.
    const std::int64_t early[] = {60, 40, 20, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        mixer.add(0, kOrigin + (100 + i * 10 - early[i]) * kMs, constant(10, 0.1F * (i + 1)));
    }
    EXPECT_TRUE(mixer.delivered(160));
    const auto mix = mixer.take(160);
    EXPECT_EQ(mix[99], 0.0F);
    for (int i = 100; i < 160; ++i) {
        const int chunk = (i - 100) / 10;
        EXPECT_FLOAT_EQ(mix[i], 0.1F * (chunk + 1)) << "frame " << i;
    }
    EXPECT_EQ(mixer.stats(0).padded, 0);
}

TEST(AudioMixer, AStopBeforeASourceSettledKeepsItsSound) {
    AudioMixer mixer(1, kRate, 1, {/*drift_tolerance=*/10, /*max_lag=*/300, /*settle=*/1000});
    mixer.set_origin(kOrigin);
    mixer.add(0, kOrigin, constant(50, 0.5F));
    EXPECT_FALSE(mixer.delivered(50));
    mixer.settle_all();
    EXPECT_TRUE(mixer.delivered(50));
    EXPECT_EQ(runs(mixer.take(50)), (std::vector<std::pair<std::int64_t, float>>{{0, 0.5F}}));
}

TEST(AudioMixer, AnEndedSourceNoLongerCounts) {
    AudioMixer mixer = make_mixer(2);
    mixer.add(0, kOrigin, constant(500, 0.5F));
    EXPECT_FALSE(mixer.delivered(500));
    mixer.end_source(1);
    EXPECT_TRUE(mixer.delivered(500));
    EXPECT_EQ(mixer.ready_until(500), 500);
}

} // namespace
} // namespace mavu
