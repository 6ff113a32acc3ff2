// Settings of a simulated device that its tools write and its streaming
// thread reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

private:
    mutable std::mutex mutex_;
    StreamSettings settings_;
    std::atomic<uint64_t> version_{1};
};

}  // namespace brevoxa::driver
