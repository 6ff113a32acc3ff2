// The clock thread: one frame per frame period while playing.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "state/playback_area.h"

namespace brevoxa_native {

namespace {

using Clock = PlaybackClock;
constexpr std::chrono::microseconds kFramePeriod{kPlaybackFramePeriodUs};

enum class PassResult { Continue, End };

// Waits until playing (or asked to stop) and renders one frame. A reader
// failure leaves Playing for Paused, keeping the recording open; nothing
// escapes with the mutex held.
PassResult runClockPass(PlaybackArea& area, Clock::time_point& passStart) {
    std::unique_lock<std::mutex> lock(area.playbackMutex);
    PlaybackSession& s = area.session;
    area.playbackCv.wait(lock, [&] { return area.playbackStop.load() || s.playbackState == PlaybackState::Playing; });
    if (area.playbackStop) return PassResult::End;
    if (!s.reader) {
        s.playbackState = PlaybackState::Idle;
        return PassResult::End;
    }
    try {
        prepareClockFrameLocked(s);
        passStart = Clock::now();
        renderClockFrameLocked(s, passStart);
    } catch (...) {
        if (s.playbackState == PlaybackState::Playing) s.playbackState = PlaybackState::Paused;
    }
    return PassResult::Continue;
}

// Reads ahead for the next pass until shortly before it is due: a
// sub-window is begun only when the last one would still end in time, with
// a little left for the JavaScript thread's calls. A reader failure here is
// left to the next pass, which meets it again.
void readAhead(PlaybackArea& area, Clock::time_point nextPass) {
    const Clock::time_point due = nextPass - std::chrono::milliseconds(2);
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    if (area.playbackStop) return;
    Clock::time_point last = Clock::now();
    Clock::duration piece{};
    try {
        readAheadClockFrameLocked(area.session, [&] {
            const Clock::time_point now = Clock::now();
            piece = std::max(piece, now - last);
            last = now;
            return now + piece < due;
        });
    } catch (...) {}
}

}  // namespace

void prepareClockFrameLocked(PlaybackSession& s) {
    if (s.plainWindowReads || !s.reader) return;
    const PlaybackRange range = playbackRangeLocked(s);
    const std::optional<ClockFrame> frame =
        clockFrameFor(range, s.cursorTimestampUs, frameAdvanceUs(s.playbackSpeed), currentWindowUsLocked(s));
    if (!frame) return;
    const uint64_t readUs = readLengthUs(range, frame->fromUs, frame->lengthUs);
    const uint64_t advanceUs = frameAdvanceUs(s.playbackSpeed);
    // A frame of forward play reads the last advance of its window (all of
    // it when the window is no longer): that much is left to the pass.
    if (readUs > advanceUs &&
        windowNeedsRebuild(s.windowState, s.playbackWidth, s.playbackHeight, frame->fromUs, readUs)) {
        foldWindowPieces(s.windowState, *s.reader, s.playbackWidth, s.playbackHeight, frame->fromUs, readUs - advanceUs,
                         readUs);
    }
}

void readAheadClockFrameLocked(PlaybackSession& s, const std::function<bool()>& more) {
    if (s.plainWindowReads || !s.reader || s.playbackState != PlaybackState::Playing) return;
    const PlaybackRange range = playbackRangeLocked(s);
    const std::optional<ClockFrame> frame =
        clockFrameFor(range, s.cursorTimestampUs, frameAdvanceUs(s.playbackSpeed), currentWindowUsLocked(s));
    if (!frame) return;
    const uint64_t readUs = readLengthUs(range, frame->fromUs, frame->lengthUs);
    if (windowNeedsRebuild(s.windowState, s.playbackWidth, s.playbackHeight, frame->fromUs, readUs)) return;
    foldWindowPieces(s.windowState, *s.reader, s.playbackWidth, s.playbackHeight, frame->fromUs, readUs, readUs, more);
}

void renderClockFrameLocked(PlaybackSession& s, Clock::time_point passStart) {
    renderClockFrameLocked(s, [passStart] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - passStart).count();
        return elapsed > 0 ? static_cast<uint64_t>(elapsed) : uint64_t{0};
    });
}

void renderClockFrameLocked(PlaybackSession& s, const std::function<uint64_t()>& passElapsedUs) {
    const PlaybackRange range = playbackRangeLocked(s);
    const std::optional<ClockFrame> frame =
        clockFrameFor(range, s.cursorTimestampUs, frameAdvanceUs(s.playbackSpeed), currentWindowUsLocked(s));
    if (!frame) {
        s.cursorTimestampUs = range.endUs;
        s.playbackState = PlaybackState::Finished;
        return;
    }
    std::fill(s.playbackWorkingFrame.begin(), s.playbackWorkingFrame.end(), 0);
    s.workingEventCount = 0;
    paintPlaybackWindowLocked(s, frame->fromUs, readLengthUs(range, frame->fromUs, frame->lengthUs));
    if (!s.playbackWorkingFrame.empty()) publishPlaybackFrameLocked(s, frame->newCursorUs);
    s.cursorTimestampUs = frame->newCursorUs;
    s.effectiveAccumulationUs = frame->lengthUs;

    const uint64_t elapsedUs = std::max<uint64_t>(1, passElapsedUs());
    // The status reports rates per frame interval: the real interval of a
    // pass, never shorter than the period the clock sleeps to.
    s.frameIntervalUs = std::max(kPlaybackFramePeriodUs, elapsedUs);
    s.adaptiveAccumulationUs =
        nextAdaptiveWindowUs(frame->lengthUs, elapsedUs, s.accumulationUs, s.adaptiveAccumulationUs);
    if (frame->reachesEnd) s.playbackState = PlaybackState::Finished;
}

void playbackLoop(PlaybackArea& area) {
    for (;;) {
        if (area.playbackStop) return;
        Clock::time_point passStart = Clock::now();
        try {
            if (runClockPass(area, passStart) == PassResult::End) return;
            readAhead(area, passStart + kFramePeriod);
        } catch (...) {
            // The mutex could not be locked (or the wait failed): try again
            // after one period rather than end the process.
        }
        // sleep_until resumes after a signal for the time left.
        std::this_thread::sleep_until(passStart + kFramePeriod);
    }
}

void startPlaybackThreadLocked(PlaybackArea& area) {
    if (area.playbackThread.joinable()) return;
    area.playbackStop = false;
    area.playbackThread = std::thread([&area] {
        pthread_setname_np(pthread_self(), "bvx-playback");  // shows in a debugger and top -H
        playbackLoop(area);
    });
}

// Lock order: playbackThreadMutex, then playbackMutex. The clock thread never
// takes playbackThreadMutex, so joining it while holding that mutex is safe.
void stopPlaybackThreadHeld(PlaybackArea& area) {
    {
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        area.playbackStop = true;
    }
    area.playbackCv.notify_all();
    if (area.playbackThread.joinable()) area.playbackThread.join();
    area.playbackStop = false;
}

void stopPlaybackThread(PlaybackArea& area) {
    std::lock_guard<std::mutex> threadLock(area.playbackThreadMutex);
    stopPlaybackThreadHeld(area);
}

}  // namespace brevoxa_native
