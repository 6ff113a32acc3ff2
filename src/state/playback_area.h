// The playback area of the state record and the state changes of the
// playback calls (open, play, pause, stop, seek, step, settings), as plain
// C++ over that area. Functions ending in Locked expect the caller to hold
// playbackMutex; the others take the locks they need. Lock order:
// playbackThreadMutex, then playbackMutex; playbackMutex is never held with
// the camera or frame area's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa/file_reader.h"
#include "core/playback_logic.h"

namespace brevoxa_native {

enum class PlaybackState : int32_t {
    Idle = 0,
    Loaded = 1,
    Playing = 2,
    Paused = 3,
    Finished = 4,
};

// The open recording and the playback settings. Its defaults are the state
// with no recording open: a reset is an assignment of a fresh session.
struct PlaybackSession {
    std::unique_ptr<brevoxa::EvFileReader> reader;
    PlaybackState playbackState = PlaybackState::Idle;
    std::string eventFilePath;
    std::string rgbFilePath;
    uint16_t playbackWidth = 0;
    uint16_t playbackHeight = 0;
    uint64_t startTimestampUs = 0;
    uint64_t endTimestampUs = 0;
    uint64_t cursorTimestampUs = 0;
    uint64_t currentTimestampUs = 0;
    uint64_t fileEventCount = 0;
    double playbackSpeed = 1.0;
    uint64_t accumulationUs = kPlaybackFramePeriodUs;
    uint64_t adaptiveAccumulationUs = kPlaybackFramePeriodUs;
    uint64_t effectiveAccumulationUs = kPlaybackFramePeriodUs;
    uint64_t frameIntervalUs = kPlaybackFramePeriodUs;
    std::vector<uint8_t> playbackWorkingFrame;
    uint64_t workingEventCount = 0;
    std::vector<uint8_t> playbackLatestFrame;
    uint64_t playbackSequence = 0;
    uint64_t playbackFrameTimestampUs = 0;
    uint64_t publishedEventCount = 0;
    std::vector<PlaybackTimelineEntry> timeline;
    // The span read for the frame being painted and for the published one,
    // [fromUs, fromUs + readUs), for the pixel readout.
    uint64_t paintedFromUs = 0, paintedReadUs = 0;
    uint64_t publishedFromUs = 0, publishedReadUs = 0;
    // Asked to, a recording too large to scan at open: the timeline is
    // scanned when first asked for (playbackTimeline).
    bool timelineDeferred = false;
    // What the last window left for the next one (forward play reads only
    // the events that entered the window).
    PlaybackWindowState windowState;
    // Every window read whole and painted as it comes, as the module did
    // before windows were kept; the equivalence tests compare against it.
    bool plainWindowReads = false;
};

struct PlaybackArea {
    std::mutex playbackMutex;
    std::condition_variable playbackCv;
    PlaybackSession session;         // guarded by playbackMutex
    std::thread playbackThread;      // touched only by JavaScript threads, under playbackThreadMutex
    std::mutex playbackThreadMutex;  // serialises starting and joining the thread across environments
    std::atomic<bool> playbackStop{false};
    uint64_t opens = 0;  // recordings opened, guarded by playbackMutex: tells a reopen apart
};

// Recordings with more events than this are not scanned at open when the
// caller defers the timeline (a caller that has it from the file's index):
// the scan reads the whole file, seconds for a large one.
constexpr uint64_t kEagerTimelineEvents = uint64_t(1) << 23;

// What "openPlayback" reports of the recording it opened.
struct OpenedRecording {
    std::string eventFilePath;
    std::string rgbFilePath;
    uint16_t width = 0;
    uint16_t height = 0;
    uint64_t startTimestampUs = 0;
    uint64_t endTimestampUs = 0;
    uint64_t eventCount = 0;
};

// ---- the recording

// Stops the clock thread, resets the area and opens the recording at path:
// the reader, the timeline and the first frame. Throws with a message when
// nothing is at the path or the reader refuses it; the area then stays
// reset (or keeps what a failing scan or render left).
// deferTimeline: a large recording's timeline is scanned at its first ask
// instead of here.
OpenedRecording openPlayback(PlaybackArea& area, const std::string& path, const std::string& rgbPath,
                             bool deferTimeline = false);
// A copy of the timeline. One deferred at open is scanned now, on a reader
// of its own and without playbackMutex, so playback goes on meanwhile;
// kept unless another recording was opened in between. Throws what the
// scan's reader throws (the timeline stays deferred).
std::vector<PlaybackTimelineEntry> playbackTimeline(PlaybackArea& area);
// Closes the recording and restores the defaults.
void resetPlaybackStateLocked(PlaybackArea& area);
// Shutdown's part: stops the clock thread and resets the area, holding
// playbackThreadMutex across both so no "play" starts a thread in between.
void endPlayback(PlaybackArea& area);

// ---- transport

// "setPlaybackState": seeks first when seekUs is given, then applies the
// word ("play", "pause", "stop"); another word throws after the seek.
void setPlaybackState(PlaybackArea& area, const std::string& word, std::optional<uint64_t> seekUs);
// One frame step, pausing playback. Whether a frame was stepped.
bool stepPlaybackFrame(PlaybackArea& area, bool back);
void setPlaybackSpeed(PlaybackArea& area, double value);
// Sets the asked window and raises (or lowers) the adaptive bound with it,
// so the next render uses it.
void setPlaybackAccumulation(PlaybackArea& area, double value);

// ---- rendering, on the session under playbackMutex

PlaybackRange playbackRangeLocked(const PlaybackSession& session);
// The window of the next rendered frame.
uint64_t currentWindowUsLocked(const PlaybackSession& session);
void accumulatePlaybackEventsLocked(PlaybackSession& session, const brevoxa::EventBuffer& events);
// Paints the events of [fromUs, fromUs + readUs) into the working frame,
// which is all zero on entry, and adds their number to workingEventCount:
// from the window kept when the recording is in time order, otherwise by
// one readWindow painted in the order returned.
void paintPlaybackWindowLocked(PlaybackSession& session, uint64_t fromUs, uint64_t readUs);
void publishPlaybackFrameLocked(PlaybackSession& session, uint64_t frameTimestampUs);
void renderPlaybackWindowLocked(PlaybackSession& session, uint64_t fromUs, uint64_t durationUs,
                                uint64_t frameTimestampUs, uint64_t cursorUs);
void renderPlaybackFrameAtLocked(PlaybackSession& session, uint64_t timestampUs);

// ---- the clock thread (state/playback_clock.cpp)

using PlaybackClock = std::chrono::steady_clock;
// One clock frame at the cursor, begun at passStart, then the adaptive
// window's update: frameIntervalUs becomes the wall time since passStart,
// at least one frame period. Marks the recording finished at its end.
void renderClockFrameLocked(PlaybackSession& session, PlaybackClock::time_point passStart);
// The same with the pass's wall time in whole microseconds given by
// passElapsedUs, asked once after the frame (tests inject it).
void renderClockFrameLocked(PlaybackSession& session, const std::function<uint64_t()>& passElapsedUs);
// When the window of the next clock frame cannot be kept from the last one
// (the first frame after "play", after a seek or a window change while
// playing), reads all of it but its last advance, so that the pass, timed
// for the adaptive window, costs what a frame of steady forward play costs:
// the events of one advance (or of the whole window when it is no longer)
// and one pass over the pixels.
void prepareClockFrameLocked(PlaybackSession& session);
// After a clock frame, while playing: reads the events that the next clock
// frame's window will take in, sub-window by sub-window as long as `more`
// says yes (the clock asks whether the time to the next pass allows
// another), so that frame's pass costs little more than one pass over the
// pixels. Windows that would be rebuilt are left to prepareClockFrameLocked.
void readAheadClockFrameLocked(PlaybackSession& session, const std::function<bool()>& more);
// The clock thread's body.
void playbackLoop(PlaybackArea& area);
// Starts the clock thread unless it exists. The caller holds
// playbackThreadMutex and playbackMutex.
void startPlaybackThreadLocked(PlaybackArea& area);
// Stops and joins the clock thread; called without playbackMutex.
void stopPlaybackThread(PlaybackArea& area);
// stopPlaybackThread for a caller that already holds playbackThreadMutex.
void stopPlaybackThreadHeld(PlaybackArea& area);

}  // namespace brevoxa_native
