/*
 * Holds the playback session and the changes made to it: opening a file, play, pause, stop, seek
 * and step, and painting a window of events into a frame. Seeks, steps and the first frame after
 * opening all end in renderPlaybackWindowLocked, which zeroes the working frame, paints it and
 * publishes it as the latest frame. Functions ending in Locked need playbackMutex held by the
 * caller. Where both mutexes are needed, playbackThreadMutex is taken first, and the clock thread
 * is stopped before playbackMutex is locked. The timeline of a large recording may be left
 * unscanned until it is first asked for.
 */
#include "state/playback_area.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace brevoxa_native {

namespace {

// Whether anything exists at the path (following symbolic links). A failing
// status query other than "not found" throws the library's filesystem error.
bool playbackPathExists(const std::string& path) {
    // A path with a NUL byte would name a shorter path at the system level.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path));
    return status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::none;
}

// For calls that make no sense without a recording: they fail with a message, whereas the render
// functions below just return when there is no reader.
void requireRecordingLocked(const PlaybackSession& s) {
    if (!s.reader) throw std::runtime_error("no playback file is open");
}

// Reads the range from the session, so the start and end timestamps must be set before this is
// called.
void scanPlaybackTimelineLocked(PlaybackSession& s) {
    if (!s.reader) return;
    scanPlaybackTimeline(*s.reader, playbackRangeLocked(s), s.timeline);
}

// Installs the reader for the path into a freshly reset session, scans the
// timeline and publishes the first frame.
void openRecordingLocked(PlaybackSession& s, const std::string& path, const std::string& rgbPath, bool deferTimeline) {
    // The reader stays local until every check has passed, so a file that fails them leaves the
    // session in its reset state, with no half-filled fields.
    std::unique_ptr<brevoxa::EvFileReader> reader = brevoxa::EvFileReader::createFileReader(path);
    if (!reader || !reader->isOpen()) throw std::runtime_error("failed to open playback file: " + path);
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t count = 0;
    reader->getStartTimestamp(start);
    reader->getEndTimestamp(end);
    reader->getEventCount(count);
    const uint16_t width = reader->getWidth();
    const uint16_t height = reader->getHeight();
    if (width == 0 || height == 0) throw std::runtime_error("invalid playback frame size");

    s.reader = std::move(reader);
    s.playbackState = PlaybackState::Loaded;
    s.eventFilePath = path;
    s.rgbFilePath = rgbPath;
    s.playbackWidth = width;
    s.playbackHeight = height;
    s.startTimestampUs = start;
    s.cursorTimestampUs = start;
    // An end before the start is raised to the start, so end minus start cannot wrap around in
    // unsigned arithmetic: start 500 with end 0 gives the range 500 to 500.
    s.endTimestampUs = std::max(start, end);
    s.fileEventCount = count;
    // One element per pixel. The cast comes before the multiplication because two uint16_t values
    // multiply as int, and 50000 x 50000 would overflow it.
    s.playbackWorkingFrame.assign(static_cast<size_t>(width) * height, 0);

    // Deferring takes both the caller's wish and a count above the limit; a smaller recording is
    // scanned right here even if the caller asked to defer.
    if (deferTimeline && count > kEagerTimelineEvents)
        s.timelineDeferred = true;
    else
        scanPlaybackTimelineLocked(s);
    // Comes after the scan because paintPlaybackWindowLocked consults the timeline when it chooses
    // how to read.
    renderPlaybackFrameAtLocked(s, s.startTimestampUs);
}

}  // namespace

OpenedRecording openPlayback(PlaybackArea& area, const std::string& path, const std::string& rgbPath,
                             bool deferTimeline) {
    // Checked before anything is stopped, so a wrong path leaves the current recording open and
    // playing. Past this point the old recording is gone, even if the new file then fails to open.
    if (!playbackPathExists(path)) throw std::runtime_error("playback file not found: " + path);
    // Held to the end, so no other environment starts the clock thread
    // between its stop here and the new recording being installed.
    std::lock_guard<std::mutex> threadLock(area.playbackThreadMutex);
    // Must come before playbackMutex is locked: the join inside waits for a thread that may need
    // that mutex to finish.
    stopPlaybackThreadHeld(area);
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    resetPlaybackStateLocked(area);
    // The counter sits in the area, outside the session, so the reset above does not clear it.
    // playbackTimeline compares it to notice that another recording was opened during its scan.
    ++area.opens;
    PlaybackSession& s = area.session;
    openRecordingLocked(s, path, rgbPath, deferTimeline);
    return {
        path, s.rgbFilePath, s.playbackWidth, s.playbackHeight, s.startTimestampUs, s.endTimestampUs, s.fileEventCount};
}

// A deferred scan runs on a second reader of its own with no lock held, so playback goes on
// meanwhile. The path, range and open count are copied first under the lock, and the lock is taken
// again only to store the result.
std::vector<PlaybackTimelineEntry> playbackTimeline(PlaybackArea& area) {
    std::string path;
    PlaybackRange range;
    uint64_t opens = 0;
    {
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        const PlaybackSession& s = area.session;
        if (!s.timelineDeferred) return s.timeline;
        path = s.eventFilePath;
        range = playbackRangeLocked(s);
        opens = area.opens;
    }
    std::unique_ptr<brevoxa::EvFileReader> reader = brevoxa::EvFileReader::createFileReader(path);
    if (!reader || !reader->isOpen()) throw std::runtime_error("failed to open playback file: " + path);
    std::vector<PlaybackTimelineEntry> timeline;
    scanPlaybackTimeline(*reader, range, timeline);
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    PlaybackSession& s = area.session;
    // Either another recording was opened during the scan or another call stored its timeline
    // first. This scan is then dropped and the session's own timeline is returned, so one file's
    // timeline never lands in another's session.
    if (area.opens != opens || !s.timelineDeferred) return s.timeline;
    s.timeline = timeline;
    s.timelineDeferred = false;
    return timeline;
}

// Replacing the whole session also releases its reader; the mutexes, the thread and the open count
// belong to the area and stay.
void resetPlaybackStateLocked(PlaybackArea& area) { area.session = PlaybackSession{}; }

void endPlayback(PlaybackArea& area) {
    std::lock_guard<std::mutex> threadLock(area.playbackThreadMutex);
    stopPlaybackThreadHeld(area);
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    resetPlaybackStateLocked(area);
}

// Applies an optional seek and then the word, all under one hold of the locks, so the clock thread
// cannot render between the two.
void setPlaybackState(PlaybackArea& area, const std::string& word, std::optional<uint64_t> seekUs) {
    {
        // Thread mutex first: "play" may start the clock thread.
        std::lock_guard<std::mutex> threadLock(area.playbackThreadMutex);
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        PlaybackSession& s = area.session;
        requireRecordingLocked(s);
        // Publishes the frame at the target at once, so a paused recording shows its new position
        // without help from the clock thread.
        if (seekUs) renderPlaybackFrameAtLocked(s, seekTargetUs(playbackRangeLocked(s), *seekUs));
        if (word == "play") {
            // A recording that ran to its end starts over; from Paused or Loaded, play goes on
            // from the cursor.
            if (s.playbackState == PlaybackState::Finished) renderPlaybackFrameAtLocked(s, s.startTimestampUs);
            s.playbackState = PlaybackState::Playing;
            try {
                // Does nothing if the thread already exists; that one sleeps through pause and
                // stop and is woken by the notification at the end.
                startPlaybackThreadLocked(area);
            } catch (...) {
                s.playbackState = PlaybackState::Paused;  // no clock runs
                throw;
            }
        } else if (word == "pause") {
            s.playbackState = PlaybackState::Paused;
        } else if (word == "stop") {
            // Stop rewinds to the first frame but keeps both the recording and the clock thread.
            s.playbackState = PlaybackState::Loaded;
            renderPlaybackFrameAtLocked(s, s.startTimestampUs);
        } else {
            throw std::runtime_error("unsupported playback state: " + word);
        }
    }
    // Sent after both locks are released, so the woken thread does not run straight into a held
    // mutex. It tests the state again itself, so after a pause or stop it simply goes on waiting.
    area.playbackCv.notify_all();
}

// Pauses first, whatever the outcome, so the clock cannot move the cursor away from the stepped
// frame.
bool stepPlaybackFrame(PlaybackArea& area, bool back) {
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    PlaybackSession& s = area.session;
    requireRecordingLocked(s);
    s.playbackState = PlaybackState::Paused;
    const PlaybackRange range = playbackRangeLocked(s);
    // Two separate lengths: the window says how much time of events one frame gathers, the advance
    // how far the cursor moves, and only the advance depends on the speed.
    const uint64_t windowUs = currentWindowUsLocked(s);
    const uint64_t advanceUs = frameAdvanceUs(s.playbackSpeed);
    const std::optional<RenderRequest> request =
        back ? std::optional<RenderRequest>(stepBackRequest(range, s.cursorTimestampUs, windowUs, advanceUs))
             : stepForwardRequest(range, s.cursorTimestampUs, windowUs, advanceUs);
    if (!request) return false;
    renderPlaybackWindowLocked(s, request->fromUs, request->durationUs, request->frameTimestampUs, request->cursorUs);
    return true;
}

void setPlaybackSpeed(PlaybackArea& area, double value) {
    // Worked out before locking, so if this throws the session keeps its old speed.
    const double speed = playbackSpeedFor(value);
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    area.session.playbackSpeed = speed;
}

void setPlaybackAccumulation(PlaybackArea& area, double value) {
    const uint64_t windowUs = accumulationWindowFor(value);
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    area.session.accumulationUs = windowUs;
    // Set together with the fixed window, so a width the clock had adapted to under the old
    // setting does not carry over.
    area.session.adaptiveAccumulationUs = windowUs;
}

// The end is never below the start, because openRecordingLocked raises it.
PlaybackRange playbackRangeLocked(const PlaybackSession& s) { return {s.startTimestampUs, s.endTimestampUs}; }

uint64_t currentWindowUsLocked(const PlaybackSession& s) {
    return currentWindowUs(s.accumulationUs, s.adaptiveAccumulationUs);
}

void accumulatePlaybackEventsLocked(PlaybackSession& s, const brevoxa::EventBuffer& events) {
    s.workingEventCount += paintPlaybackEvents(s.playbackWorkingFrame, s.playbackWidth, s.playbackHeight, events.get());
}

// Adds the events of one span to the working frame, either from the kept window state or by one
// plain read. The caller has checked the reader and zeroed both the frame and its count.
void paintPlaybackWindowLocked(PlaybackSession& s, uint64_t fromUs, uint64_t readUs) {
    s.paintedFromUs = fromUs;
    s.paintedReadUs = readUs;
    // A window to be built from its start that is no longer than a frame
    // period costs less read whole (as forward play at speed 1 and above
    // with the default window does, frame after frame): the kept state
    // would add a pass over every pixel and 8-byte writes per event. Only
    // while the timeline shows it holds no more than four sub-windows'
    // events (64 MB by default), so that a dense recording's memory stays
    // bounded. The kept span stays as it is, still true to the file for
    // later windows.
    const bool shortRebuild =
        readUs <= kPlaybackFramePeriodUs &&
        windowNeedsRebuild(s.windowState, s.playbackWidth, s.playbackHeight, fromUs, readUs) &&
        timelineEventsAtMost(s.timeline, playbackRangeLocked(s), fromUs, saturatingAddUs(fromUs, readUs)) <=
            4 * s.windowState.pieceEventTarget;
    // A window longer than one frame period is never a short rebuild, so it tries the kept state
    // first unless plain reads are switched on.
    if (!s.plainWindowReads && !shortRebuild) {
        uint64_t count = 0;
        // A false answer falls through to the plain read below. The events are counted in a local
        // variable and added only on success, so a refused attempt does not count them twice.
        if (windowFrameFromPieces(s.windowState, *s.reader, s.playbackWidth, s.playbackHeight, fromUs, readUs,
                                  s.playbackWorkingFrame, count)) {
            s.workingEventCount += count;
            return;
        }
    }
    accumulatePlaybackEventsLocked(s, s.reader->readWindow(fromUs, readUs));
}

void publishPlaybackFrameLocked(PlaybackSession& s, uint64_t frameTimestampUs) {
    if (s.playbackWorkingFrame.empty()) return;
    s.playbackLatestFrame = s.playbackWorkingFrame;  // same size: reuses the storage
    s.playbackFrameTimestampUs = frameTimestampUs;
    s.currentTimestampUs = frameTimestampUs;
    s.playbackSequence += 1;
    s.publishedEventCount = s.workingEventCount;
    // The span travels with the pixels, so these two fields go on describing the latest frame
    // while the next window is already being painted.
    s.publishedFromUs = s.paintedFromUs;
    s.publishedReadUs = s.paintedReadUs;
    std::fill(s.playbackWorkingFrame.begin(), s.playbackWorkingFrame.end(), 0);
    s.workingEventCount = 0;
}

void renderPlaybackWindowLocked(PlaybackSession& s, uint64_t fromUs, uint64_t durationUs, uint64_t frameTimestampUs,
                                uint64_t cursorUs) {
    if (!s.reader) return;
    const PlaybackRange range = playbackRangeLocked(s);
    const WindowCut cut = cutRenderWindow(range, fromUs, durationUs);
    std::fill(s.playbackWorkingFrame.begin(), s.playbackWorkingFrame.end(), 0);
    s.workingEventCount = 0;
    s.effectiveAccumulationUs = cut.lengthUs;
    const uint64_t readUs = readLengthUs(range, cut.fromUs, cut.lengthUs);
    // Recorded here as well because a zero read length skips paintPlaybackWindowLocked; without
    // this, the blank frame would be published with the previous window's span.
    s.paintedFromUs = cut.fromUs;
    s.paintedReadUs = readUs;
    if (readUs > 0) paintPlaybackWindowLocked(s, cut.fromUs, readUs);
    if (!s.playbackWorkingFrame.empty()) publishPlaybackFrameLocked(s, range.clamp(frameTimestampUs));
    // Clamped separately from the frame's timestamp, since the caller may ask for a cursor that
    // differs from it.
    s.cursorTimestampUs = range.clamp(cursorUs);
    // A frame rendered on request has no measured clock interval, so the rates in the status are
    // figured over one nominal period instead of the last pass's time.
    s.frameIntervalUs = kPlaybackFramePeriodUs;
}

void renderPlaybackFrameAtLocked(PlaybackSession& s, uint64_t timestampUs) {
    const RenderRequest request = renderAtRequest(playbackRangeLocked(s), timestampUs, currentWindowUsLocked(s));
    renderPlaybackWindowLocked(s, request.fromUs, request.durationUs, request.frameTimestampUs, request.cursorUs);
}

}  // namespace brevoxa_native
