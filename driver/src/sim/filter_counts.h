// Events each stage of a stream's filter chain removed, per second of
// sensor time. The stream's finishing stage adds each batch's figures to
// plain fields (it runs on one thread at a time) and publishes a second
// once it is complete; the tools read the published figures on any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brevoxa::driver {

// The stages in the order they run on a stream.
enum FilterStage : size_t {
    kStageRegion,
    kStageHotPixels,
    kStageRefractory,
    kStageActivity,
    kStageRateLimiter,
    kFilterStages,
};

using StageCounts = std::array<uint64_t, kFilterStages>;

// The figures of the last completed second, 0 before the first.
class RemovedPerSecond {
public:
    uint64_t get(size_t stage) const { return removed_[stage].load(std::memory_order_relaxed); }
    void publish(const StageCounts& counts) {
        for (size_t i = 0; i < kFilterStages; ++i) removed_[i].store(counts[i], std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<uint64_t>, kFilterStages> removed_{};
};

// Sums a stream's batches by second of sensor time, [k s, (k + 1) s), each
// batch in the second its start falls in. A second is published when the
// first batch of a later one comes; a gap of whole seconds publishes zeros.
class FilterTally {
public:
    static constexpr uint64_t kWindowUs = 1000000;

    // A new stream: nothing completed yet, so the published figures read 0.
    explicit FilterTally(RemovedPerSecond& out) : out_(out) { out_.publish(StageCounts{}); }
    // A stopped stream removes nothing.
    ~FilterTally() { out_.publish(StageCounts{}); }
    FilterTally(const FilterTally&) = delete;
    FilterTally& operator=(const FilterTally&) = delete;

    void add(uint64_t fromUs, const StageCounts& removed) {
        const uint64_t window = fromUs / kWindowUs;
        if (!started_) {
            started_ = true;
            window_ = window;
        }
        if (window != window_) {
            out_.publish(window == window_ + 1 ? current_ : StageCounts{});
            current_ = StageCounts{};
            window_ = window;
        }
        for (size_t i = 0; i < kFilterStages; ++i) current_[i] += removed[i];
    }

private:
    RemovedPerSecond& out_;
    bool started_ = false;
    uint64_t window_ = 0;
    StageCounts current_{};
};

}  // namespace brevoxa::driver
