// The event filters the driver runs on every stream it produces: region of
// interest, hot pixel mask, refractory period and activity (background
// noise) filter, in that order; the recordings addon runs them on files. Each
// filters a time-ordered batch in place, keeps per-pixel state only, and
// lets events outside the sensor through untouched. A label array, when
// given, is compacted along with the events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brevoxa/events.h"

namespace brevoxa::driver {

// What the simulator knows of each event it makes; never part of the event.
enum : uint8_t { kLabelSignal = 0, kLabelNoise = 1, kLabelHotPixel = 2, kLabelUnknown = 3 };

// The region of interest: keeps the events inside the rectangle
// [x, x + width) x [y, y + height), or (dropsInside) those outside it.
struct RegionRule {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool dropsInside = false;

    bool keeps(const Event2D& e) const {
        const bool inside = e.x >= x && e.x < x + width && e.y >= y && e.y < y + height;
        return inside != dropsInside;
    }
};

// Per-pixel times as 32 bits of microseconds, optionally with a border of
// one pixel. Ages are taken modulo 2^32; every 2^30 µs of stream time a
// sweep sets pixels idle for longer to an age of 2^31, so no age ever wraps
// round to look recent, and a pixel never seen is as old as that.
// Stored column by column, as the sensor reads out: an edge's events walk
// down a column, so their state (and their neighbours') comes in sequence.
class PixelClock {
public:
    static constexpr uint32_t kOld = 1u << 31;
    static constexpr uint64_t kSweepUs = 1ull << 30;

    void reset(uint16_t width, uint16_t height, bool border);
    void release();
    bool ready() const { return !times_.empty(); }
    // The first event's time sets every pixel to never seen.
    void start(uint64_t t);
    bool started() const { return started_; }
    // Sweeps if due at time t (or starts afresh after a long gap); the ages
    // stay true until nextSweepUs().
    void advance(uint64_t t);
    uint64_t nextSweepUs() const { return nextSweepUs_; }
    // Sweeps if due at events[begin] and returns the end of the events that
    // may run before the next sweep.
    size_t sweepSplit(const Event2D* events, size_t begin, size_t n);
    uint32_t* data() { return times_.data(); }
    // Distance between horizontal neighbours: pixel (x, y) is at x * stride + y,
    // or with the border at (x + 1) * stride + y + 1.
    size_t stride() const { return stride_; }

private:
    void sweep(uint64_t t);

    std::vector<uint32_t> times_;
    size_t stride_ = 0;
    bool started_ = false;
    uint64_t nextSweepUs_ = 0;
};

// What the filters that keep a pixel clock share: whether on, the sensor's
// size and, while on, the clock.
struct ClockedFilterState {
    bool enabled = false;
    uint16_t width = 0, height = 0;
    PixelClock clock;

    // Switched on or resized, the clock starts without history; off, it
    // holds no memory. Otherwise the history is kept.
    void configure(bool on, uint16_t sensorWidth, uint16_t sensorHeight, bool border);
    // Whether a batch of n events is to be filtered; the first one starts
    // the clock.
    bool takes(const Event2D* events, size_t n);
};

// Passes an event only if one of its 8 neighbours had an input event
// (passed or not) at most windowUs earlier. Input in time order.
class ActivityFilter {
public:
    // Keeps the history when only the window changes.
    void configure(bool enabled, uint32_t windowUs, uint16_t width, uint16_t height);
    bool enabled() const { return state_.enabled; }
    size_t apply(Event2D* events, size_t n, uint8_t* labels = nullptr);

private:
    template <bool Labels>
    size_t run(Event2D* events, size_t n, uint8_t* labels);

    uint32_t windowUs_ = 0;
    ClockedFilterState state_;
};

// Drops an event closer than periodUs to the last event its pixel passed.
class RefractoryFilter {
public:
    void configure(bool enabled, uint32_t periodUs, uint16_t width, uint16_t height);
    bool enabled() const { return state_.enabled; }
    size_t apply(Event2D* events, size_t n, uint8_t* labels = nullptr);

private:
    template <bool Labels>
    size_t run(Event2D* events, size_t n, uint8_t* labels);

    uint32_t periodUs_ = 0;
    ClockedFilterState state_;
};

// Drops the events of masked pixels. A learning run counts the events of
// each pixel over a stretch of sensor time; at its end a pixel is hot when
// its count exceeds factor times the median count of the pixels that fired.
class HotPixelFilter {
public:
    void configure(bool enabled, uint16_t width, uint16_t height);
    bool enabled() const { return enabled_; }
    // Pixels as y * width + x; those outside the sensor are ignored.
    void setMask(const std::vector<uint32_t>& pixels);
    size_t maskedCount() const { return masked_; }

    // Learning runs over [fromUs, fromUs + lengthUs) of the input.
    void startLearning(uint64_t fromUs, uint64_t lengthUs);
    void stopLearning();
    bool learning() const { return learning_; }
    uint64_t learningEndUs() const { return learnEndUs_; }
    // Counts the batch's events that fall in the run (call before apply).
    void learn(const Event2D* events, size_t n);
    // The hot pixels of the finished run, ascending; ends the run.
    std::vector<uint32_t> finishLearning(float factor);

    size_t apply(Event2D* events, size_t n, uint8_t* labels = nullptr);

private:
    template <bool Labels>
    size_t run(Event2D* events, size_t n, uint8_t* labels);

    bool enabled_ = false;
    uint16_t width_ = 0, height_ = 0;
    // One bit per pixel, column by column (bit x * height + y); empty when
    // nothing is masked. Small enough to stay in the core's cache.
    std::vector<uint64_t> mask_;
    size_t masked_ = 0;
    bool learning_ = false;
    uint64_t learnFromUs_ = 0, learnEndUs_ = 0;
    std::vector<uint32_t> counts_;  // per pixel, during a run only
};

}  // namespace brevoxa::driver
