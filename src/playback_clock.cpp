// The clock thread: one frame per frame period while playing.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "playback.h"
#include "runtime_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::microseconds kFramePeriod{kPlaybackFramePeriodUs};

// One clock frame at the cursor, then the adaptive window's update.
void renderClockFrameLocked(Clock::time_point passStart) {
    RuntimeState& s = g_state;
    const PlaybackRange range = playbackRangeLocked();
    const std::optional<ClockFrame> frame =
        clockFrameFor(range, s.cursorTimestampUs, frameAdvanceUs(s.playbackSpeed), currentWindowUs());
    if (!frame) {
        s.cursorTimestampUs = range.endUs;
        s.playbackState = PlaybackState::Finished;
        return;
    }
    std::fill(s.playbackWorkingFrame.begin(), s.playbackWorkingFrame.end(), 0);
    s.workingEventCount = 0;
    accumulatePlaybackEventsLocked(
        s.reader->readWindow(frame->fromUs, readLengthUs(range, frame->fromUs, frame->lengthUs)));
    if (!s.playbackWorkingFrame.empty()) publishPlaybackFrameLocked(frame->newCursorUs);
    s.cursorTimestampUs = frame->newCursorUs;
    s.effectiveAccumulationUs = frame->lengthUs;

    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - passStart).count();
    const uint64_t elapsedUs = std::max<uint64_t>(1, elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0);
    s.frameIntervalUs = std::max(kPlaybackFramePeriodUs, elapsedUs);
    s.adaptiveAccumulationUs =
        nextAdaptiveWindowUs(frame->lengthUs, elapsedUs, s.accumulationUs, s.adaptiveAccumulationUs);
    if (frame->reachesEnd) s.playbackState = PlaybackState::Finished;
}

enum class PassResult { Continue, End };

// Waits until playing (or asked to stop) and renders one frame. A reader
// failure leaves Playing for Paused, keeping the recording open; nothing
// escapes with the mutex held.
PassResult runClockPass(Clock::time_point& passStart) {
    RuntimeState& s = g_state;
    std::unique_lock<std::mutex> lock(s.playbackMutex);
    s.playbackCv.wait(lock, [&s] { return s.playbackStop.load() || s.playbackState == PlaybackState::Playing; });
    if (s.playbackStop) return PassResult::End;
    if (!s.reader) {
        s.playbackState = PlaybackState::Idle;
        return PassResult::End;
    }
    passStart = Clock::now();
    try {
        renderClockFrameLocked(passStart);
    } catch (...) {
        if (s.playbackState == PlaybackState::Playing) s.playbackState = PlaybackState::Paused;
    }
    return PassResult::Continue;
}

}  // namespace

void playbackLoop() {
    for (;;) {
        if (g_state.playbackStop) return;
        Clock::time_point passStart = Clock::now();
        try {
            if (runClockPass(passStart) == PassResult::End) return;
        } catch (...) {
            // The mutex could not be locked (or the wait failed): try again
            // after one period rather than end the process.
        }
        // sleep_until resumes after a signal for the time left.
        std::this_thread::sleep_until(passStart + kFramePeriod);
    }
}

void startPlaybackThreadLocked() {
    if (g_state.playbackThread.joinable()) return;
    g_state.playbackStop = false;
    g_state.playbackThread = std::thread([] {
        pthread_setname_np(pthread_self(), "bvx-playback");  // shows in a debugger and top -H
        playbackLoop();
    });
}
