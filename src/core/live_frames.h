// The live frame area and the fold of event batches into polarity frames.
// No Node-API here: the module binds these functions to g_state, while C++
// tests and benchmarks bind them to frame areas of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "brevoxa/events.h"

// A frame is published once the events since it was begun span more than
// this, i.e. 33,000 us of sensor time or more.
constexpr uint64_t kLivePublishThresholdUs = 32999;
// The frame-rate count closes at the first batch after more than this.
constexpr std::chrono::nanoseconds kLiveRatePeriod{999999999};

// Polarity frame bytes: 0 no event since the frame was begun, otherwise the
// polarity of the latest event there.
constexpr uint8_t kPolarityNone = 0;
constexpr uint8_t kPolarityOff = 1;
constexpr uint8_t kPolarityOn = 2;

// The fields of one live frame area, by reference. Everything but
// liveFrameRate is guarded by `mutex`; liveFrameRate is written under it
// and read without it.
struct LiveFrames {
    std::mutex& mutex;
    uint16_t& frameWidth;
    uint16_t& frameHeight;
    std::vector<uint8_t>& workingFrame;
    std::vector<uint8_t>& latestFrame;
    uint64_t& latestFrameSequence;
    uint64_t& latestFrameTimestampUs;
    bool& windowActive;
    uint64_t& windowStartUs;
    uint32_t& framesThisSecond;
    std::chrono::steady_clock::time_point& rateWindowStart;
    std::atomic<uint32_t>& liveFrameRate;
};

// A frame area that owns its fields, for tests and benchmarks.
struct LiveFrameStore {
    std::mutex mutex;
    uint16_t frameWidth = 0;
    uint16_t frameHeight = 0;
    std::vector<uint8_t> workingFrame;
    std::vector<uint8_t> latestFrame;
    uint64_t latestFrameSequence = 0;
    uint64_t latestFrameTimestampUs = 0;
    bool windowActive = false;
    uint64_t windowStartUs = 0;
    uint32_t framesThisSecond = 0;
    std::chrono::steady_clock::time_point rateWindowStart = std::chrono::steady_clock::now();
    std::atomic<uint32_t> liveFrameRate{0};

    LiveFrames fields() {
        return LiveFrames{mutex,           frameWidth,          frameHeight,     workingFrame,
                          latestFrame,     latestFrameSequence, latestFrameTimestampUs,
                          windowActive,    windowStartUs,       framesThisSecond,
                          rateWindowStart, liveFrameRate};
    }
};

using SteadyClockNow = std::chrono::steady_clock::time_point (*)();

// Sizes the area for a sensor and starts over: no window, no published
// frame, sequence 0. Leaves the frame-rate count alone. Takes the mutex.
void resetFrameBuffers(LiveFrames& frames, uint16_t width, uint16_t height);

// After a camera handle is closed: no published frame, an all-zero working
// frame of unchanged size, no window, sequence and frame count 0. Takes the
// mutex.
void clearLiveFrames(LiveFrames& frames);

// After the camera is forgotten: size 0 x 0, both buffers empty, no window,
// sequence 0. Takes the mutex.
void forgetLiveFrames(LiveFrames& frames);

// Folds one time-ordered batch [begin, end) into the working frame, publishes
// at most one frame, and closes the frame-rate count when its period has
// passed. The caller holds the mutex and has checked that the batch is not
// empty.
void foldBatchLocked(LiveFrames& frames, const brevoxa::Event2D* begin, const brevoxa::Event2D* end,
                     SteadyClockNow now = std::chrono::steady_clock::now);

// The event callback's whole work for one batch: nothing while `enabled` is
// false or the batch is empty, otherwise the fold under the mutex.
void handleEventBatch(LiveFrames& frames, const std::atomic<bool>& enabled, const brevoxa::Event2D* begin,
                      const brevoxa::Event2D* end, SteadyClockNow now = std::chrono::steady_clock::now);
