// The live frame area and the fold of event batches into polarity frames.
// No Node-API here: the module runs these functions on g_state's frame area,
// C++ tests and benchmarks on frame areas of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "brevoxa/events.h"
#include "core/fold_lanes.h"
#include "core/live_pixels.h"

namespace brevoxa_native {

// By default a frame is published once the events since it was begun span
// more than this, i.e. 33,000 us of sensor time or more (the publish window,
// LiveFrames::publishWindowUs, can be set from 10 us to 5 s).
constexpr uint64_t kLivePublishThresholdUs = kLiveWindowDefaultUs - 1;
// The frame-rate count closes at the first batch after more than this.
constexpr std::chrono::nanoseconds kLiveRatePeriod{999999999};

// Polarity frame bytes: 0 no event since the frame was begun, otherwise the
// polarity of the latest event there.
//
// Live and playback read "on" differently, on purpose. A camera codes
// polarity as exactly 1 for on, so live frames paint only 1 as on and any
// other byte as off. Recordings keep any 8-bit polarity (the format stores it
// whole, and files from other tools may code on as another non-zero value),
// so playback paints every non-zero polarity as on and such a recording still
// shows both polarities. Both rules are tested.
constexpr uint8_t kPolarityNone = 0;
constexpr uint8_t kPolarityOff = 1;
constexpr uint8_t kPolarityOn = 2;

// The frame area: the live frame store. The module's lives in g_state; C++
// tests and benchmarks make their own. Everything but liveFrameRate is
// guarded by frameMutex; liveFrameRate is written under it and read without
// it. Its three clearings below each keep different fields, so the fields
// stand flat here rather than in one resettable sub-record.
struct LiveFrames {
    std::mutex frameMutex;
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
    // Large batches are folded on several threads into lanes (see
    // fold_lanes.h), settled over workingFrame when a frame is published;
    // laneTag is the last tag painted, tags up to laneFloor are settled (or
    // dropped), so lanes wait to be settled while the two differ.
    FoldHelpers* helpers = nullptr;  // null: FoldHelpers::shared()
    std::vector<uint8_t> laneFrames;
    uint8_t laneTag = 0;
    uint8_t laneFloor = 0;
    // Live accumulation (core/live_pixels.h): the settings, kept over
    // resets, the start of the published frame's window, and the per-pixel
    // records, kept only while decay or pixelInfo is on.
    uint64_t publishWindowUs = kLiveWindowDefaultUs;
    bool decay = false;
    bool pixelInfo = false;
    uint64_t latestFrameStartUs = 0;
    PixelTrack pixels;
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

// Settles the lanes into workingFrame, so that it holds every event folded
// since the frame was begun. The caller holds the mutex.
void settleLanesLocked(LiveFrames& frames);

// The event callback's whole work for one batch: nothing while `enabled` is
// false or the batch is empty, otherwise the fold under the mutex.
void handleEventBatch(LiveFrames& frames, const std::atomic<bool>& enabled, const brevoxa::Event2D* begin,
                      const brevoxa::Event2D* end, SteadyClockNow now = std::chrono::steady_clock::now);

// ---- live accumulation

struct LiveAccumulation {
    uint64_t windowUs = kLiveWindowDefaultUs;
    bool decay = false;
    bool pixelInfo = false;
};

// Applies the settings (the caller has checked windowUs's range). The new
// window applies from the next batch, to the frame being folded too; the
// records start over when they are turned on. The caller holds the mutex.
void setLiveAccumulationLocked(LiveFrames& frames, const LiveAccumulation& settings);
LiveAccumulation liveAccumulationLocked(const LiveFrames& frames);

// The published frame as getLatestFrame hands it out: the polarity frame,
// or with decay on the decay picture, built once per published frame. Empty
// while none is published. The caller holds the mutex.
const std::vector<uint8_t>& shownLiveFrameLocked(LiveFrames& frames);

}  // namespace brevoxa_native
