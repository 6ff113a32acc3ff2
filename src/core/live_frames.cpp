#include "core/live_frames.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace brevoxa_native {

namespace {

void zeroFill(std::vector<uint8_t>& frame) { std::fill(frame.begin(), frame.end(), kPolarityNone); }

bool publishesAt(const LiveFrames& frames, uint64_t last) {
    return last - frames.windowStartUs >= frames.publishWindowUs;
}

bool tracksPixels(const LiveFrames& frames) { return frames.decay || frames.pixelInfo; }

size_t framePixels(const LiveFrames& frames) { return static_cast<size_t>(frames.frameWidth) * frames.frameHeight; }

bool lanesPending(const LiveFrames& frames) { return frames.laneTag != frames.laneFloor; }

void dropLanes(LiveFrames& frames) { frames.laneFloor = frames.laneTag; }

FoldHelpers& helpersOf(const LiveFrames& frames) { return frames.helpers ? *frames.helpers : FoldHelpers::shared(); }

// The lanes settled over the working frame into `out`, on the helpers when
// the lanes are theirs.
void settleInto(LiveFrames& frames, uint8_t* out) {
    FoldHelpers& helpers = helpersOf(frames);
    const size_t pixels = frames.workingFrame.size();
    const size_t count = pixels ? frames.laneFrames.size() / pixels : 0;
    if (count == helpers.lanes())
        helpers.settle(out, frames.workingFrame.data(), frames.laneFrames.data(), pixels, frames.laneFloor);
    else
        settleLanes(out, frames.workingFrame.data(), frames.laneFrames.data(), count, pixels, frames.laneFloor);
    frames.laneFloor = frames.laneTag;
}

// Lanes whose tags ran out, or sized for other helpers or another frame:
// settled, then cleared for tags from 1 again.
void restartLanes(LiveFrames& frames, size_t size) {
    settleLanesLocked(frames);
    if (frames.laneFrames.size() == size)
        std::fill(frames.laneFrames.begin(), frames.laneFrames.end(), 0);
    else
        frames.laneFrames.assign(size, 0);
    frames.laneTag = frames.laneFloor = 0;
}

// The working frame becomes the published one, with the lanes settled over
// it, and begins again empty. Without lanes the two buffers trade places,
// which saves a copy of the frame.
void publishWorkingFrame(LiveFrames& frames) {
    const size_t pixels = frames.workingFrame.size();
    if (lanesPending(frames)) {
        frames.latestFrame.resize(pixels);
        settleInto(frames, frames.latestFrame.data());
    } else {
        std::swap(frames.latestFrame, frames.workingFrame);
        if (frames.workingFrame.size() != pixels) frames.workingFrame.assign(pixels, kPolarityNone);
    }
    zeroFill(frames.workingFrame);
}

// A large batch goes to the lanes when the helpers pay off, and so does
// every batch after it until they are settled, so the lanes' order holds
// (a batch the caller paints alone then goes to the first lane). A batch that publishes its
// frame anyway is painted in one pass: settling for it alone would cost
// more than the lanes save.
void paintBatch(LiveFrames& frames, const brevoxa::Event2D* begin, const brevoxa::Event2D* end) {
    FoldHelpers& helpers = helpersOf(frames);
    const size_t n = static_cast<size_t>(end - begin);
    const bool publishes = publishesAt(frames, (end - 1)->t);
    // Large batches are timed, with the helpers and without, so that the
    // helpers are used while they pay off.
    const bool large = helpers.takes(n);
    const bool shared = large && helpers.shareNext();
    const auto start = large ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (!lanesPending(frames) && (!shared || publishes)) {
        paintPolarities(frames.workingFrame.data(), frames.frameWidth, frames.frameHeight, kPolarityOn, kPolarityOff,
                        begin, end);
    } else {
        const size_t size = helpers.lanes() * frames.workingFrame.size();
        if (frames.laneTag == kLastLaneTag || frames.laneFrames.size() != size) restartLanes(frames, size);
        const uint8_t tag = ++frames.laneTag;
        if (shared)
            helpers.paint(frames.laneFrames.data(), frames.frameWidth, frames.frameHeight, tag, begin, end);
        else
            // Above every lane's earlier tags: the first lane alone will do.
            paintLane(frames.laneFrames.data(), frames.frameWidth, frames.frameHeight, tag, begin, end);
    }
    if (large && !publishes) helpers.record(shared, n, std::chrono::steady_clock::now() - start);
}

}  // namespace

void settleLanesLocked(LiveFrames& frames) {
    if (lanesPending(frames)) settleInto(frames, frames.workingFrame.data());
}

void resetFrameBuffers(LiveFrames& frames, uint16_t width, uint16_t height) {
    std::lock_guard<std::mutex> lock(frames.frameMutex);
    frames.frameWidth = width;
    frames.frameHeight = height;
    frames.windowActive = false;
    frames.latestFrameSequence = 0;
    frames.latestFrameTimestampUs = 0;
    frames.workingFrame.assign(static_cast<uint64_t>(width) * static_cast<uint64_t>(height), kPolarityNone);
    frames.latestFrame.clear();
    frames.laneFrames.clear();
    frames.laneTag = frames.laneFloor = 0;
    frames.latestFrameStartUs = 0;
    restartPixelTrack(frames.pixels, tracksPixels(frames) ? framePixels(frames) : 0);
}

void clearLiveFrames(LiveFrames& frames) {
    std::lock_guard<std::mutex> lock(frames.frameMutex);
    frames.latestFrame.clear();
    frames.windowActive = false;
    frames.framesThisSecond = 0;
    frames.latestFrameSequence = 0;
    frames.latestFrameTimestampUs = 0;
    zeroFill(frames.workingFrame);
    dropLanes(frames);
    frames.latestFrameStartUs = 0;
    restartPixelTrack(frames.pixels, tracksPixels(frames) ? framePixels(frames) : 0);
}

void forgetLiveFrames(LiveFrames& frames) {
    std::lock_guard<std::mutex> lock(frames.frameMutex);
    frames.frameWidth = 0;
    frames.frameHeight = 0;
    frames.workingFrame.clear();
    frames.workingFrame.shrink_to_fit();
    frames.latestFrame.clear();
    frames.latestFrame.shrink_to_fit();
    frames.laneFrames.clear();
    frames.laneFrames.shrink_to_fit();
    frames.laneTag = frames.laneFloor = 0;
    frames.windowActive = false;
    frames.latestFrameSequence = 0;
    frames.latestFrameTimestampUs = 0;
    frames.latestFrameStartUs = 0;
    restartPixelTrack(frames.pixels, 0);
}

void foldBatchLocked(LiveFrames& frames, const brevoxa::Event2D* begin, const brevoxa::Event2D* end,
                     SteadyClockNow now) {
    if (frames.frameWidth == 0 || frames.frameHeight == 0 || frames.workingFrame.empty()) return;
    if (!frames.windowActive) {
        frames.windowStartUs = begin->t;
        frames.windowActive = true;
    }
    // Only the first and the last timestamp are consulted: the batch is in
    // time order.
    const uint64_t last = (end - 1)->t;
    if (last < frames.windowStartUs) {
        // Time went backwards: start the window over, keep the published frame.
        frames.windowStartUs = last;
        frames.framesThisSecond = 0;
        zeroFill(frames.workingFrame);
        dropLanes(frames);
        if (!frames.pixels.stamps.empty()) restartPixelTrack(frames.pixels, frames.pixels.stamps.size());
        return;
    }
    paintBatch(frames, begin, end);
    if (!frames.pixels.stamps.empty()) trackEvents(frames.pixels, frames.frameWidth, frames.frameHeight, begin, end);
    if (publishesAt(frames, last)) {
        publishWorkingFrame(frames);
        frames.latestFrameStartUs = frames.windowStartUs;
        closeTrackedWindow(frames.pixels);
        frames.latestFrameTimestampUs = last;
        ++frames.latestFrameSequence;
        ++frames.framesThisSecond;
        frames.windowStartUs = last;
    }
    const std::chrono::steady_clock::time_point current = now();
    if (current - frames.rateWindowStart > kLiveRatePeriod) {
        frames.liveFrameRate.store(frames.framesThisSecond, std::memory_order_relaxed);
        frames.rateWindowStart = current;
        frames.framesThisSecond = 0;
    }
}

void handleEventBatch(LiveFrames& frames, const std::atomic<bool>& enabled, const brevoxa::Event2D* begin,
                      const brevoxa::Event2D* end, SteadyClockNow now) {
    if (begin == nullptr || end <= begin || !enabled.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(frames.frameMutex);
    // Checked again under the lock: whoever closes the gate and then takes
    // the mutex once knows that no batch paints afterwards (the state's
    // destructor at process exit relies on that).
    if (!enabled.load(std::memory_order_relaxed)) return;
    foldBatchLocked(frames, begin, end, now);
}

// ---- live accumulation

void setLiveAccumulationLocked(LiveFrames& frames, const LiveAccumulation& settings) {
    const bool tracked = tracksPixels(frames);
    frames.publishWindowUs = std::clamp(settings.windowUs, kLiveWindowMinUs, kLiveWindowMaxUs);
    frames.decay = settings.decay;
    frames.pixelInfo = settings.pixelInfo;
    if (tracksPixels(frames) != tracked) restartPixelTrack(frames.pixels, tracked ? 0 : framePixels(frames));
    // Another time constant or kind of picture: the decay picture is built
    // again when next asked for.
    frames.pixels.decaySequence = 0;
}

LiveAccumulation liveAccumulationLocked(const LiveFrames& frames) {
    return LiveAccumulation{frames.publishWindowUs, frames.decay, frames.pixelInfo};
}

const std::vector<uint8_t>& shownLiveFrameLocked(LiveFrames& frames) {
    PixelTrack& track = frames.pixels;
    if (!frames.decay || frames.latestFrame.empty() || track.stamps.empty()) return frames.latestFrame;
    if (track.decaySequence != frames.latestFrameSequence || track.decayFrame.size() != track.stamps.size()) {
        track.decayFrame.resize(track.stamps.size());
        paintDecay(track, frames.publishWindowUs, track.decayFrame.data());
        track.decaySequence = frames.latestFrameSequence;
    }
    return track.decayFrame;
}

}  // namespace brevoxa_native
