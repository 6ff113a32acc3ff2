// Settings of a simulated device that its tools write and its streaming
// thread reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/filter_counts.h"

namespace brevoxa::driver {

struct StreamSettings {
    std::string scene = "bars";
    int32_t biasDiffOn = 0;   // contrast threshold of brighter changes
    int32_t biasDiffOff = 0;  // contrast threshold of darker changes
    float noiseScale = 1.0f;  // multiplies the background noise rate
    bool rateLimitEnabled = false;
    int32_t maxEventRate = 10000000;
    bool roiEnabled = false;
    bool roiDropsInside = false;  // mode "ronoi"
    int32_t roiX = 0, roiY = 0, roiWidth = 0, roiHeight = 0;
    bool triggerEnabled = false;
    int32_t triggerChannel = 0;
    int32_t triggerPeriodUs = 100000;
    std::string label;

    // Defects of the simulated sensor (scenes only).
    int32_t hotPixelCount = 16;        // pixels that fire on their own at a high rate
    float thresholdMismatch = 0.05f;   // spread of the pixels' thresholds, share of the threshold range
    int32_t sensorRefractoryUs = 100;  // a pixel fires at most once per this time

    // Filters, run in this order after the region and before the rate limiter.
    bool hotPixelsEnabled = false;
    float hotPixelFactor = 10.0f;
    bool refractoryEnabled = false;
    int32_t refractoryPeriodUs = 1000;
    bool activityEnabled = false;
    int32_t activityWindowUs = 2000;
};

// The hot pixel mask of a device and the learning runs asked of it. The
// tools write it at any time; the streaming thread learns on sensor time
// and publishes the mask it found. Kept apart from the settings so a mask
// survives stopping and starting the stream.
class HotPixelStore {
public:
    struct Learning {
        uint32_t lengthMs;
        uint64_t generation;  // clears before the run began
    };

    int32_t count() const { return count_.load(std::memory_order_acquire); }
    // Moves whenever the mask or the pending request changes.
    uint64_t version() const { return version_.load(std::memory_order_acquire); }
    std::vector<uint32_t> pixels() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pixels_;
    }
    uint64_t generation() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }
    void requestLearning(uint32_t lengthMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = lengthMs;
        bump();
    }
    // The request waiting for the stream, if any; taken by the one who learns.
    std::optional<Learning> takeLearning() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) return std::nullopt;
        Learning run{*pending_, generation_};
        pending_.reset();
        return run;
    }
    // A run cut short (the stream stopped) waits for the next stream,
    // unless the mask was cleared or another run was asked for meanwhile.
    void giveBack(const Learning& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ || run.generation != generation_) return;
        pending_ = run.lengthMs;
        bump();
    }
    // Empties the mask; a run asked for or under way is dropped with it.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        pixels_.clear();
        pending_.reset();
        ++generation_;
        count_.store(0, std::memory_order_release);
        bump();
    }
    // Takes the mask a run found, unless the mask was cleared since the run began.
    bool publish(std::vector<uint32_t> pixels, uint64_t generation) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) return false;
        pixels_ = std::move(pixels);
        count_.store(static_cast<int32_t>(pixels_.size()), std::memory_order_release);
        bump();
        return true;
    }

private:
    void bump() { version_.fetch_add(1, std::memory_order_acq_rel); }

    mutable std::mutex mutex_;
    std::vector<uint32_t> pixels_;  // y * width + x, ascending
    std::optional<uint32_t> pending_;
    uint64_t generation_ = 0;  // counts the clears
    std::atomic<int32_t> count_{0};
    std::atomic<uint64_t> version_{1};
};

// Copy-on-read holder: writers bump the version, the streaming thread
// copies the settings only when the version moved.
class SharedSettings {
public:
    explicit SharedSettings(StreamSettings initial) : settings_(std::move(initial)) {}
    template <typename F>
    void update(F&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(settings_);
        version_.fetch_add(1, std::memory_order_release);
    }
    StreamSettings snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    uint64_t version() const { return version_.load(std::memory_order_acquire); }
    HotPixelStore& hotPixels() { return hotPixels_; }
    // What each filter stage removed in the stream's last second.
    RemovedPerSecond& removedPerSecond() { return removed_; }

private:
    mutable std::mutex mutex_;
    StreamSettings settings_;
    HotPixelStore hotPixels_;
    RemovedPerSecond removed_;
    std::atomic<uint64_t> version_{1};
};

}  // namespace brevoxa::driver
