// The playback area: ending a recording, and rendering and publishing frames.
#include <algorithm>

#include "exports.h"
#include "playback.h"
#include "runtime_state.h"

PlaybackRange playbackRangeLocked() { return {g_state.startTimestampUs, g_state.endTimestampUs}; }

// Not recursive: the call with two arguments picks the other overload, which chooses between the
// set window and the adaptive one.
uint64_t currentWindowUs() { return currentWindowUs(g_state.accumulationUs, g_state.adaptiveAccumulationUs); }

// Lock order: playbackThreadMutex, then playbackMutex. The clock thread never
// takes playbackThreadMutex, so joining it while holding that mutex is safe.
void stopPlaybackThreadHeld() {
    {
        // The flag changes under the mutex although it can be read without it: otherwise the clock
        // thread could test its wait condition, miss the notification that follows, and sleep on
        // while the join below waits for it.
        std::lock_guard<std::mutex> lock(g_state.playbackMutex);
        g_state.playbackStop = true;
    }
    g_state.playbackCv.notify_all();
    // playbackMutex is free again by now. The clock thread must retake it to leave its wait, so
    // joining with it held would deadlock.
    if (g_state.playbackThread.joinable()) g_state.playbackThread.join();
    // Lowered only after the join; any earlier, the loop could miss the request and keep running.
    g_state.playbackStop = false;
}

// For callers that do not hold playbackThreadMutex yet; those that do call stopPlaybackThreadHeld
// directly.
void stopPlaybackThread() {
    std::lock_guard<std::mutex> threadLock(g_state.playbackThreadMutex);
    stopPlaybackThreadHeld();
}

// Puts every playback field listed here back to its value with no recording open: speed 1.0, all
// windows one frame period long, both frames empty. A clock pass that finds the reader gone sets
// Idle and ends its thread.
void resetPlaybackStateLocked() {
    RuntimeState& s = g_state;
    s.reader.reset();
    s.playbackState = PlaybackState::Idle;
    s.eventFilePath.clear();
    s.rgbFilePath.clear();
    s.playbackWidth = 0;
    s.playbackHeight = 0;
    s.startTimestampUs = 0;
    s.endTimestampUs = 0;
    s.cursorTimestampUs = 0;
    s.currentTimestampUs = 0;
    s.fileEventCount = 0;
    s.playbackSpeed = 1.0;
    s.accumulationUs = kPlaybackFramePeriodUs;
    s.adaptiveAccumulationUs = kPlaybackFramePeriodUs;
    s.effectiveAccumulationUs = kPlaybackFramePeriodUs;
    s.frameIntervalUs = kPlaybackFramePeriodUs;
    s.playbackWorkingFrame.clear();
    s.workingEventCount = 0;
    s.playbackLatestFrame.clear();
    s.playbackSequence = 0;
    s.playbackFrameTimestampUs = 0;
    s.publishedEventCount = 0;
    s.timeline.clear();
}

// Adds to the count and paints over what the working frame holds, so whoever starts a new frame
// must zero both first.
void accumulatePlaybackEventsLocked(const brevoxa::EventBuffer& events) {
    g_state.workingEventCount +=
        paintPlaybackEvents(g_state.playbackWorkingFrame, g_state.playbackWidth, g_state.playbackHeight, events.get());
}

// Hands the working frame over as the latest one. An empty working frame means there is no frame
// size yet, and then the sequence number stays as it is.
void publishPlaybackFrameLocked(uint64_t frameTimestampUs) {
    RuntimeState& s = g_state;
    if (s.playbackWorkingFrame.empty()) return;
    s.playbackLatestFrame = s.playbackWorkingFrame;  // same size: reuses the storage
    s.playbackFrameTimestampUs = frameTimestampUs;
    s.currentTimestampUs = frameTimestampUs;
    s.playbackSequence += 1;
    // Must come before the working count is zeroed below.
    s.publishedEventCount = s.workingEventCount;
    std::fill(s.playbackWorkingFrame.begin(), s.playbackWorkingFrame.end(), 0);
    s.workingEventCount = 0;
}

void renderPlaybackWindowLocked(uint64_t fromUs, uint64_t durationUs, uint64_t frameTimestampUs, uint64_t cursorUs) {
    RuntimeState& s = g_state;
    if (!s.reader) return;
    const PlaybackRange range = playbackRangeLocked();
    const WindowCut cut = cutRenderWindow(range, fromUs, durationUs);
    std::fill(s.playbackWorkingFrame.begin(), s.playbackWorkingFrame.end(), 0);
    s.workingEventCount = 0;
    s.effectiveAccumulationUs = cut.lengthUs;
    const uint64_t readUs = readLengthUs(range, cut.fromUs, cut.lengthUs);
    // With nothing to read, the reader is left alone but the zeroed frame is still published, so
    // the sequence number moves on and the picture goes blank instead of keeping old events.
    if (readUs > 0) accumulatePlaybackEventsLocked(s.reader->readWindow(cut.fromUs, readUs));
    if (!s.playbackWorkingFrame.empty()) publishPlaybackFrameLocked(range.clamp(frameTimestampUs));
    s.cursorTimestampUs = range.clamp(cursorUs);
    s.frameIntervalUs = kPlaybackFramePeriodUs;
}

void renderPlaybackFrameAtLocked(uint64_t timestampUs) {
    const RenderRequest request = renderAtRequest(playbackRangeLocked(), timestampUs, currentWindowUs());
    renderPlaybackWindowLocked(request.fromUs, request.durationUs, request.frameTimestampUs, request.cursorUs);
}
