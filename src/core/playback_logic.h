// Playback arithmetic and the work on frames and readers, free of Node-API
// and of the global state, so that C++ tests reach every rule directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "brevoxa/events.h"
#include "brevoxa/file_reader.h"

namespace brevoxa_native {

constexpr uint64_t kPlaybackFramePeriodUs = 33333;
constexpr uint64_t kMaxAccumulationUs = 5000000;

constexpr double kRecordingUsPerFrame = 33333.0;  // recording time per frame at speed 1
constexpr double kMinPlaybackSpeed = 0.00001;
constexpr double kMaxPlaybackSpeed = 100.0;
constexpr uint64_t kMaxSpeedAdvanceUs = 3333300;  // advance at kMaxPlaybackSpeed
constexpr double kShrinkSmoothing = 0.65;
constexpr double kGrowSmoothing = 0.2;
// Above this many bins the timeline's bins widen, so that a recording with a
// huge time range (hostile or not) cannot make the scan run or grow unbounded.
constexpr uint64_t kMaxTimelineBins = uint64_t{1} << 16;

inline uint64_t saturatingAddUs(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The recording's time base [startUs, endUs]. A recording "has a range" when
// either end is non-zero; clamping applies only then.
struct PlaybackRange {
    uint64_t startUs = 0;
    uint64_t endUs = 0;

    bool hasRange() const { return startUs != 0 || endUs != 0; }
    uint64_t clamp(uint64_t timeUs) const {
        if (!hasRange()) return timeUs;
        if (timeUs < startUs) return startUs;
        return timeUs > endUs ? endUs : timeUs;
    }
};

// ---- clock and settings

// How far the cursor moves per frame at this speed.
uint64_t frameAdvanceUs(double speed);
// The speed stored for a requested value: [0.00001, 100], NaN gives 100.
double playbackSpeedFor(double value);
// The requested window stored for a value: whole microseconds in [1, 5000000].
uint64_t accumulationWindowFor(double value);
// clamp(accumulationUs, 1, 5000000).
uint64_t clampAccumulationUs(uint64_t accumulationUs);
// The window of the next rendered frame.
uint64_t currentWindowUs(uint64_t accumulationUs, uint64_t adaptiveAccumulationUs);
// The adaptive bound after a clock frame that read windowUs of recording in
// elapsedUs of wall time (at least 1).
uint64_t nextAdaptiveWindowUs(uint64_t windowUs, uint64_t elapsedUs, uint64_t accumulationUs,
                              uint64_t adaptiveAccumulationUs);

// ---- render arithmetic

// The seek target for a value already converted to whole microseconds: a
// value below the start counts from the start, any other is a time of the
// recording.
uint64_t seekTargetUs(const PlaybackRange& range, uint64_t valueUs);

// A render: the window [fromUs, fromUs + durationUs), the frame's stamp and
// where the cursor goes.
struct RenderRequest {
    uint64_t fromUs = 0;
    uint64_t durationUs = 0;
    uint64_t frameTimestampUs = 0;
    uint64_t cursorUs = 0;
};

// What a render actually reads: the window raised to the start and cut at the
// end. lengthUs is what is reported as the effective window; nothing is read
// when it is 0.
struct WindowCut {
    uint64_t fromUs = 0;
    uint64_t lengthUs = 0;
};
WindowCut cutRenderWindow(const PlaybackRange& range, uint64_t fromUs, uint64_t durationUs);

// How much to read for the window [fromUs, fromUs + lengthUs). The end time
// is the stamp of the last event, so a window that reaches it takes one
// microsecond more, or events stamped exactly at the end would never be
// shown or counted. A recording of one instant (start == end) is read at that
// instant. lengthUs stays the reported window; 0 means read nothing.
uint64_t readLengthUs(const PlaybackRange& range, uint64_t fromUs, uint64_t lengthUs);

// The window of windowUs that starts at timestampUs, stamped with its end.
RenderRequest renderAtRequest(const PlaybackRange& range, uint64_t timestampUs, uint64_t windowUs);
// The cursor as rendering sees it: raised to the start when below it.
uint64_t effectiveCursorUs(const PlaybackRange& range, uint64_t cursorUs);
// One step forward from the cursor; empty when no step is possible.
std::optional<RenderRequest> stepForwardRequest(const PlaybackRange& range, uint64_t cursorUs, uint64_t windowUs,
                                                uint64_t advanceUs);
// One step back from the cursor, stopping at the start.
RenderRequest stepBackRequest(const PlaybackRange& range, uint64_t cursorUs, uint64_t windowUs, uint64_t advanceUs);

// One pass of the clock: read [fromUs, fromUs + lengthUs), then move the
// cursor to newCursorUs. Empty when the cursor is at the end (or the
// recording has no range): the pass only marks the recording finished.
struct ClockFrame {
    uint64_t fromUs = 0;
    uint64_t lengthUs = 0;
    uint64_t newCursorUs = 0;
    bool reachesEnd = false;
};
std::optional<ClockFrame> clockFrameFor(const PlaybackRange& range, uint64_t cursorUs, uint64_t advanceUs,
                                        uint64_t windowUs);

// ---- frames

// Paints events into a polarity frame of width x height bytes: 2 for a
// non-zero polarity, 1 for polarity 0 (why this differs from live frames: see
// kPolarityOn in core/live_frames.h), later events overwriting earlier ones,
// events outside the frame skipped. Returns how many events were handed over
// (all of them, painted or not); 0 and nothing painted when the frame or the
// events are empty.
uint64_t paintPlaybackEvents(std::vector<uint8_t>& frame, uint16_t width, uint16_t height,
                             const std::vector<brevoxa::Event2D>* events);

// ---- windows kept up to date

// The frame of a window built from sub-windows read one after another, and
// kept for the next window: per pixel the time and value of the latest event
// read, per microsecond of the span read how many events it holds. A window
// that starts and ends no earlier than the span kept (forward play, forward
// steps) then costs the events that entered it and one pass over the pixels;
// any other window rebuilds from its start. Memory: 8 bytes a pixel, 4 bytes
// a microsecond of the longest window (41 MB at 1280 x 720 and 5 s), plus
// one sub-window's events, whose length adapts to keep them near
// pieceEventTarget. Only for recordings in time order: a read that steps
// back in time (or returns events outside its window) clears `ordered`, and
// the caller keeps the plain path for the recording from then on.
struct PlaybackWindowState {
    std::vector<uint64_t> latest;  // per pixel: time << 2 | value (0 none, 1 off, 2 on)
    std::vector<uint32_t> perUs;   // events at time t in perUs[t & (size - 1)]; zero outside the span
    uint64_t fromUs = 0;           // the span [fromUs, toUs) folded in
    uint64_t toUs = 0;
    uint64_t eventCount = 0;  // events of the span
    uint64_t lastEventUs = 0;
    bool valid = false;  // false: start over (also after a failed read)
    bool ordered = true;
    uint64_t pieceUs = kPlaybackFramePeriodUs;
    uint64_t pieceEventTarget = uint64_t{1} << 20;
};

// Paints into frame (width x height, all zero on entry) the events of
// [fromUs, fromUs + readUs) as readWindow returns them, and returns their
// number in eventCount. False, with frame and count untouched, when the
// recording is not in time order; an exception from the reader propagates
// with frame untouched.
bool windowFrameFromPieces(PlaybackWindowState& state, brevoxa::EvFileReader& reader, uint16_t width, uint16_t height,
                           uint64_t fromUs, uint64_t readUs, std::vector<uint8_t>& frame, uint64_t& eventCount);
// Whether the window [fromUs, fromUs + readUs) would be built from its start
// rather than from the window kept (false also when the plain path serves it).
bool windowNeedsRebuild(const PlaybackWindowState& state, uint16_t width, uint16_t height, uint64_t fromUs,
                        uint64_t readUs);
// Reads and folds the window [fromUs, fromUs + readUs) into the state
// without painting a frame, so that painting it, or a window that starts
// there and lasts up to spanUs, next costs the rest of its events and one
// pass over the pixels. False when the recording is not in time order.
// With `more`, asked before each sub-window: false stops there, the state
// holding the window's start.
bool foldWindowPieces(PlaybackWindowState& state, brevoxa::EvFileReader& reader, uint16_t width, uint16_t height,
                      uint64_t fromUs, uint64_t readUs, uint64_t spanUs, const std::function<bool()>& more = {});

// ---- status

struct PlaybackFigures {
    uint64_t durationUs = 0;
    double progress = 0.0;
    double eventsMeps = 0.0;
    double bandwidthMbps = 0.0;
};
PlaybackFigures playbackFigures(const PlaybackRange& range, uint64_t currentTimestampUs, uint64_t publishedEventCount,
                                uint64_t frameIntervalUs);

// ---- timeline

// One entry of the timeline: an event-count bin, or a rising trigger edge.
struct PlaybackTimelineEntry {
    uint64_t timestampUs = 0;
    uint32_t eventCount = 0;
    bool hasTrigger = false;
    int8_t triggerId = 0;
    int8_t triggerPolarity = 0;
};

// Bin length of the timeline scan: 33333 us, wider only when the range would
// need more than kMaxTimelineBins bins.
uint64_t timelineBinUs(const PlaybackRange& range);

// Reads the recording once from its start to its end into bin entries and
// rising-edge trigger entries, appended to timeline (which is emptied first).
// The trigger callback is removed on every way out; an exception from the
// reader propagates with the entries appended so far kept.
void scanPlaybackTimeline(brevoxa::EvFileReader& reader, const PlaybackRange& range,
                          std::vector<PlaybackTimelineEntry>& timeline);

// At least as many events as [fromUs, toUs) of the range holds, from the
// bins of its timeline: each bin counts the events from the bin before it up
// to its own time, the last one up to the range's end inclusive. The
// maximum of uint64_t where the bins do not tell (no timeline, a window
// beyond the bins, a bin's count at its cap).
uint64_t timelineEventsAtMost(const std::vector<PlaybackTimelineEntry>& timeline, const PlaybackRange& range,
                              uint64_t fromUs, uint64_t toUs);

}  // namespace brevoxa_native
