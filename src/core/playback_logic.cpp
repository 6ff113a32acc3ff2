/*
 * Computes which stretch of a recording playback reads next, paints its events into frames, and
 * derives status figures and a timeline. The arithmetic functions keep no state: range, cursor and
 * window go in, and a request or a length comes out, with saturating sums and guarded subtractions
 * so times do not wrap. The windowed frame path instead keeps a PlaybackWindowState between calls:
 * servedByPieces and keepsWindow choose between refusing, extending and restarting,
 * foldWindowPieces reads, and windowFrameFromPieces paints. The timeline scan moves the reader
 * itself and rewinds it after a full pass; timelineEventsAtMost later sums the resulting bins.
 */
#include "core/playback_logic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brevoxa_native {

uint64_t frameAdvanceUs(double speed) {
    if (!(speed < kMaxPlaybackSpeed)) return kMaxSpeedAdvanceUs;  // also NaN
    if (speed > kMinPlaybackSpeed) {
        // Halves round away from zero: speed 0.5 gives 16666.5, so 16667. Very slow speeds round
        // to 0 or 1, and the floor of 1 keeps the cursor moving.
        const double rounded = std::round(speed * kRecordingUsPerFrame);
        return rounded > 1.0 ? static_cast<uint64_t>(rounded) : 1;
    }
    return 1;
}

double playbackSpeedFor(double value) {
    // NaN fails this comparison and falls through to the maximum; negative values and minus
    // infinity are raised to the minimum.
    if (value < kMaxPlaybackSpeed) return std::max(value, kMinPlaybackSpeed);
    return kMaxPlaybackSpeed;
}

uint64_t clampAccumulationUs(uint64_t accumulationUs) {
    return std::clamp<uint64_t>(accumulationUs, 1, kMaxAccumulationUs);
}

uint64_t accumulationWindowFor(double value) {
    // The negated test also catches NaN. With the upper check below, it keeps the cast within the
    // integer's range, since converting an out-of-range double is undefined.
    if (!(value > 0.0)) return 1;
    // Anything at or above the largest window saturates there (also +inf).
    if (value >= static_cast<double>(kMaxAccumulationUs)) return kMaxAccumulationUs;
    // The cast drops the fraction, so 0.4 becomes 0 and the clamp lifts it to 1.
    return clampAccumulationUs(static_cast<uint64_t>(value));
}

uint64_t currentWindowUs(uint64_t accumulationUs, uint64_t adaptiveAccumulationUs) {
    return std::min(clampAccumulationUs(accumulationUs), std::max<uint64_t>(adaptiveAccumulationUs, 1));
}

uint64_t nextAdaptiveWindowUs(uint64_t windowUs, uint64_t elapsedUs, uint64_t accumulationUs,
                              uint64_t adaptiveAccumulationUs) {
    const uint64_t cap = std::min(accumulationUs, kMaxAccumulationUs);
    // Covers an accumulation of 0 as well, where std::clamp below would get an upper bound under
    // its lower one, which is undefined.
    if (cap <= 1) return 1;
    const double capD = static_cast<double>(cap);
    const double elapsed = static_cast<double>(std::max<uint64_t>(elapsedUs, 1));
    // The target is the window that would have taken one frame period at the measured pace: 100000
    // us read in 66666 us gives 50000.
    const double target = std::clamp(static_cast<double>(windowUs) * kRecordingUsPerFrame / elapsed, 1.0, capD);
    const double prev = static_cast<double>(std::max<uint64_t>(1, std::min(adaptiveAccumulationUs, cap)));
    // Shrinking reacts faster than growing, so a slow frame is answered quickly. From 100000
    // towards 50000 the next window is 67500; from 100000 towards 200000 it is only 120000.
    const double alpha = prev > target ? kShrinkSmoothing : kGrowSmoothing;
    // prev and target both lie in [1, cap], so the blend does too.
    const uint64_t blended = static_cast<uint64_t>(std::llround(prev + (target - prev) * alpha));
    const uint64_t next = std::min(blended, cap);
    return next == 0 ? 1 : next;
}

uint64_t seekTargetUs(const PlaybackRange& range, uint64_t valueUs) {
    // With the range [1000000, 5000000], 200000 is an offset and gives 1200000, while 2000000 is
    // already a recording time and stays. An offset that runs past the end stops there.
    if (range.endUs > range.startUs && valueUs < range.startUs) {
        return std::min(range.endUs, saturatingAddUs(range.startUs, valueUs));
    }
    return range.clamp(valueUs);
}

WindowCut cutRenderWindow(const PlaybackRange& range, uint64_t fromUs, uint64_t durationUs) {
    if (range.hasRange() && fromUs < range.startUs) fromUs = range.startUs;
    // Must precede the subtraction below, which would wrap for a start beyond the end. Without a
    // range the end is 0, so the length is 0 as well.
    if (fromUs >= range.endUs) return {fromUs, 0};
    return {fromUs, std::min(durationUs, range.endUs - fromUs)};
}

uint64_t readLengthUs(const PlaybackRange& range, uint64_t fromUs, uint64_t lengthUs) {
    if (!range.hasRange() || fromUs > range.endUs) return lengthUs;
    // With the end at 5000, a window of 1000 from 4000 is read as 1001, which takes in the stamp
    // 5000. A window that stops short of the end is left alone.
    if (lengthUs > 0 && range.endUs - fromUs == lengthUs) return saturatingAddUs(lengthUs, 1);
    if (lengthUs == 0 && range.startUs == range.endUs && fromUs == range.endUs) return 1;
    return lengthUs;
}

RenderRequest renderAtRequest(const PlaybackRange& range, uint64_t timestampUs, uint64_t windowUs) {
    if (!range.hasRange()) return {timestampUs, windowUs, 0, 0};
    const uint64_t from = range.clamp(timestampUs);
    // Comparing the distance to the end, not the sum, avoids overflow with huge windows. Near the
    // end only the stamp and cursor are cut; durationUs keeps the full window.
    const uint64_t end = range.endUs - from > windowUs ? from + windowUs : range.endUs;
    return {from, windowUs, end, end};
}

uint64_t effectiveCursorUs(const PlaybackRange& range, uint64_t cursorUs) {
    return range.hasRange() && cursorUs < range.startUs ? range.startUs : cursorUs;
}

std::optional<RenderRequest> stepForwardRequest(const PlaybackRange& range, uint64_t cursorUs, uint64_t windowUs,
                                                uint64_t advanceUs) {
    const uint64_t cursor = effectiveCursorUs(range, cursorUs);
    // A step needs more than one window left: with the end at 100000 and a window of 30000, cursor
    // 69999 steps and 70000 does not. The cursor test comes first so the subtraction cannot wrap.
    if (!range.hasRange() || cursor >= range.endUs || range.endUs - cursor <= windowUs) return std::nullopt;
    const uint64_t next = std::min(saturatingAddUs(cursor, advanceUs), range.endUs);
    return RenderRequest{cursor, windowUs, next, next};
}

RenderRequest stepBackRequest(const PlaybackRange& range, uint64_t cursorUs, uint64_t windowUs, uint64_t advanceUs) {
    const uint64_t cursor = effectiveCursorUs(range, cursorUs);
    // The subtraction happens only when it lands after the start. With start 1000 and advance 500,
    // cursor 1600 goes to 1100 and cursor 1400 to 1000.
    const uint64_t back = saturatingAddUs(range.startUs, advanceUs) < cursor ? cursor - advanceUs : range.startUs;
    return {back, windowUs, back, back};
}

std::optional<ClockFrame> clockFrameFor(const PlaybackRange& range, uint64_t cursorUs, uint64_t advanceUs,
                                        uint64_t windowUs) {
    const uint64_t cursor = effectiveCursorUs(range, cursorUs);
    if (!range.hasRange() || cursor >= range.endUs) return std::nullopt;
    const uint64_t remaining = range.endUs - cursor;
    // The last frame takes everything that is left, even beyond the window.
    const uint64_t length = remaining < advanceUs ? remaining : std::min(windowUs, remaining);
    // The cursor moves by the advance, not by the length read, so windows longer than the advance
    // overlap and shorter ones leave gaps.
    const uint64_t next = std::min(saturatingAddUs(cursor, advanceUs), range.endUs);
    return ClockFrame{cursor, length, next, next >= range.endUs};
}

uint64_t paintPlaybackEvents(std::vector<uint8_t>& frame, uint16_t width, uint16_t height,
                             const std::vector<brevoxa::Event2D>* events) {
    if (events == nullptr || events->empty() || frame.empty()) return 0;
    if (frame.size() < static_cast<size_t>(width) * height) return 0;  // not a frame of this size
    uint8_t* pixels = frame.data();
    // Pixels without an event keep what the frame already held; nothing is cleared here.
    for (const brevoxa::Event2D& event : *events) {
        if (event.x < width && event.y < height) {
            pixels[static_cast<size_t>(event.y) * width + event.x] = event.p != 0 ? 2 : 1;
        }
    }
    return events->size();
}

namespace {

// The largest window plus the microsecond readLengthUs can add at the end. It limits both the
// windows served by pieces and the growth of pieceUs.
constexpr uint64_t kMaxPieceUs = kMaxAccumulationUs + 1;
// Event times are kept shifted by two bits.
constexpr uint64_t kMaxPackedTimeUs = uint64_t{1} << 62;

// A power of two lets a bucket be found with a mask instead of a division: 5000001 gives 8388608.
// Callers must bound the length first, as servedByPieces does, or the doubling would overflow to 0
// and never end.
uint64_t ringSizeFor(uint64_t lengthUs) {
    uint64_t size = 1;
    while (size < lengthUs) size <<= 1;
    return size;
}

// Empties the span: every bucket back to zero, no pixel set.
void restartWindow(PlaybackWindowState& st, size_t pixels, uint64_t lengthUs, uint64_t fromUs) {
    const uint64_t ring = ringSizeFor(lengthUs);
    // The ring grows but is not shrunk here. A valid span shorter than the ring has counts only in
    // its own buckets, so clearing those is enough; after an interrupted fold the whole ring is
    // cleared.
    if (st.perUs.size() < ring) {
        st.perUs.assign(ring, 0);
    } else if (st.valid && st.toUs - st.fromUs < st.perUs.size()) {
        const uint64_t mask = st.perUs.size() - 1;
        for (uint64_t t = st.fromUs; t < st.toUs; ++t) st.perUs[t & mask] = 0;
    } else {
        std::fill(st.perUs.begin(), st.perUs.end(), 0);
    }
    if (st.latest.size() != pixels) {
        st.latest.assign(pixels, 0);
    } else {
        std::fill(st.latest.begin(), st.latest.end(), 0);
    }
    // Equal ends make the span empty, so folding starts reading at fromUs. Resetting lastEventUs
    // below lets a rebuild at an earlier time pass the order check.
    st.fromUs = st.toUs = fromUs;
    st.eventCount = 0;
    st.lastEventUs = 0;
}

}  // namespace

namespace {

bool servedByPieces(const PlaybackWindowState& st, uint64_t fromUs, uint64_t readUs) {
    // Ending below 2^62 keeps the two-bit shift from dropping high time bits. The saturating sum
    // stops a wrapped end from passing the test.
    return st.ordered && readUs <= kMaxPieceUs && saturatingAddUs(fromUs, readUs) < kMaxPackedTimeUs;
}

bool keepsWindow(const PlaybackWindowState& st, size_t pixels, uint64_t fromUs, uint64_t readUs) {
    const uint64_t toUs = saturatingAddUs(fromUs, readUs);
    // The new window must start inside the kept span and end no earlier. After [0, 100000), one
    // from 33333 to 133333 extends it, while one from 100000 starts over. It must also fit the
    // ring, or two times would share a bucket.
    return st.valid && st.latest.size() == pixels && st.fromUs <= fromUs && fromUs < st.toUs && st.toUs <= toUs &&
           readUs <= st.perUs.size();
}

}  // namespace

bool windowNeedsRebuild(const PlaybackWindowState& st, uint16_t width, uint16_t height, uint64_t fromUs,
                        uint64_t readUs) {
    // Only asks and changes nothing; foldWindowPieces makes the same test and also restarts when
    // spanUs outgrows the ring.
    return servedByPieces(st, fromUs, readUs) && !keepsWindow(st, static_cast<size_t>(width) * height, fromUs, readUs);
}

bool foldWindowPieces(PlaybackWindowState& st, brevoxa::EvFileReader& reader, uint16_t width, uint16_t height,
                      uint64_t fromUs, uint64_t readUs, uint64_t spanUs, const std::function<bool()>& more) {
    spanUs = std::max(spanUs, readUs);
    if (!servedByPieces(st, fromUs, spanUs)) return false;
    const size_t pixels = static_cast<size_t>(width) * height;
    const uint64_t toUs = saturatingAddUs(fromUs, readUs);
    // A restart sizes the ring for spanUs, not just readUs, so a longer window from the same start
    // can later extend this one without another rebuild.
    if (!keepsWindow(st, pixels, fromUs, readUs) || spanUs > st.perUs.size()) {
        restartWindow(st, pixels, spanUs, fromUs);
    } else {
        // The events that left the window leave the count; their pixels are
        // told apart by time when painting.
        const uint64_t mask = st.perUs.size() - 1;
        // Zeroing the buckets matters as much as lowering the count: later times map to the same
        // slots and would inherit old numbers.
        for (uint64_t t = st.fromUs; t < fromUs; ++t) {
            st.eventCount -= st.perUs[t & mask];
            st.perUs[t & mask] = 0;
        }
        st.fromUs = fromUs;
    }
    // If the reader throws, this stays false and the next call restarts instead of trusting a
    // half-folded span.
    st.valid = false;  // until every piece is in
    const uint64_t mask = st.perUs.size() - 1;
    // Taken after the branch above, since a restart may reallocate both arrays.
    uint64_t* latest = st.latest.data();
    uint32_t* perUs = st.perUs.data();
    while (st.toUs < toUs) {
        // Stopping here still ends with a valid state, because toUs marks exactly how far whole
        // pieces were folded. The result is true even though the window is incomplete.
        if (more && !more()) break;
        const uint64_t at = st.toUs;
        const uint64_t lengthUs = std::min(st.pieceUs, toUs - at);
        const brevoxa::EventBuffer events = reader.readWindow(at, lengthUs);
        const uint64_t end = at + lengthUs;
        const size_t n = events ? events->size() : 0;
        uint64_t last = st.lastEventUs;
        for (size_t i = 0; i < n; ++i) {
            const brevoxa::Event2D& e = (*events)[i];
            // The last time carries over between pieces, so a step back across a piece boundary is
            // found too. Equal times are accepted.
            if (e.t < at || e.t >= end || e.t < last) {
                // The plain path serves this recording from now on.
                st.ordered = false;
                st.latest = {};
                st.perUs = {};
                return false;
            }
            last = e.t;
            // Counted before the bounds test, so events outside the frame are part of the total,
            // as in paintPlaybackEvents.
            ++perUs[e.t & mask];
            if (e.x < width && e.y < height) {
                // Time 5 with non-zero polarity is stored as 22: shifting back gives 5 and the low
                // two bits give 2. Times never decrease here, so overwriting leaves the latest
                // event.
                latest[static_cast<size_t>(e.y) * width + e.x] = e.t << 2 | (e.p != 0 ? 2u : 1u);
            }
        }
        st.lastEventUs = last;
        st.eventCount += n;
        st.toUs = end;
        // With the default target, a 33333 us piece of 2000000 events halves to 16666, and one of
        // 10000 doubles to 66666. A piece cut short by the window's end does not cause doubling,
        // as its low count says little about density.
        if (n > st.pieceEventTarget && lengthUs > 1) {
            st.pieceUs = std::max<uint64_t>(1, lengthUs / 2);
        } else if (n <= st.pieceEventTarget / 4 && lengthUs == st.pieceUs) {
            st.pieceUs = std::min(kMaxPieceUs, st.pieceUs * 2);
        }
    }
    st.valid = true;
    return true;
}

bool windowFrameFromPieces(PlaybackWindowState& st, brevoxa::EvFileReader& reader, uint16_t width, uint16_t height,
                           uint64_t fromUs, uint64_t readUs, std::vector<uint8_t>& frame, uint64_t& eventCount) {
    const size_t pixels = static_cast<size_t>(width) * height;
    // Folding comes before any write to the frame, so a refusal or an exception leaves the
    // caller's pixels as they were.
    if (frame.size() < pixels || !foldWindowPieces(st, reader, width, height, fromUs, readUs, readUs)) return false;
    const uint64_t* latest = st.latest.data();
    uint8_t* out = frame.data();
    for (size_t i = 0; i < pixels; ++i) {
        const uint64_t v = latest[i];
        // If a pixel's latest event is older than the window, no earlier one can lie inside it, so
        // 0 is right. A pixel never hit holds 0 and stays 0 even when fromUs is 0.
        out[i] = (v >> 2) >= fromUs ? static_cast<uint8_t>(v & 3) : 0;
    }
    eventCount = st.eventCount;
    return true;
}

PlaybackFigures playbackFigures(const PlaybackRange& range, uint64_t currentTimestampUs, uint64_t publishedEventCount,
                                uint64_t frameIntervalUs) {
    PlaybackFigures figures;
    const uint64_t start = range.startUs;
    const uint64_t end = range.endUs;
    if (end > start) {
        figures.durationUs = end - start;
        // At or before the start, progress keeps its default of 0, and the unsigned subtraction
        // cannot wrap.
        if (currentTimestampUs > start) {
            figures.progress =
                std::min(static_cast<double>(currentTimestampUs - start) / static_cast<double>(end - start), 1.0);
        }
    }
    const double interval = static_cast<double>(frameIntervalUs == 0 ? 1 : frameIntervalUs);
    const double events = static_cast<double>(publishedEventCount);
    // Events per microsecond equal millions per second, so 33333 events in 33333 us give 1.0.
    figures.eventsMeps = events / interval;
    // The factor 1000000 turns a rate per microsecond into one per second, and the two small
    // factors together divide by 1048576. The same 33333 events in 33333 us give about 3.81.
    figures.bandwidthMbps = events * 4.0 * 1000000.0 / interval * 0.0009765625 * 0.0009765625;
    return figures;
}

uint64_t timelineBinUs(const PlaybackRange& range) {
    const uint64_t span = range.endUs > range.startUs ? range.endUs - range.startUs : 0;
    const uint64_t binsNeeded = span / kPlaybackFramePeriodUs + (span % kPlaybackFramePeriodUs != 0);
    if (binsNeeded <= kMaxTimelineBins) return kPlaybackFramePeriodUs;
    // Rounded up so the bins cover the whole span: 4000000000 us would need 120002 default bins,
    // so each becomes 61036 us.
    return span / kMaxTimelineBins + (span % kMaxTimelineBins != 0);
}

namespace {

// Removes the scan's trigger callback when the scan is left by an exception,
// so the reader never keeps a callback whose list is gone.
class TriggerCallbackGuard {
public:
    TriggerCallbackGuard(brevoxa::EvFileReader& reader, uint32_t id) : reader_(reader), id_(id) {}
    ~TriggerCallbackGuard() {
        if (!armed_) return;
        try {
            reader_.removeTriggerInCallback(id_);
        } catch (...) {
            // Already unwinding from a reader failure; that one is reported.
        }
    }
    // Disarmed first, so a throwing removal reaches the caller and is not tried again by the
    // destructor.
    void removeNow() {
        armed_ = false;
        reader_.removeTriggerInCallback(id_);
    }
    // A copy would remove the same callback id a second time.
    TriggerCallbackGuard(const TriggerCallbackGuard&) = delete;
    TriggerCallbackGuard& operator=(const TriggerCallbackGuard&) = delete;

private:
    brevoxa::EvFileReader& reader_;
    uint32_t id_;
    bool armed_ = true;
};

}  // namespace

void scanPlaybackTimeline(brevoxa::EvFileReader& reader, const PlaybackRange& range,
                          std::vector<PlaybackTimelineEntry>& timeline) {
    timeline.clear();
    std::vector<brevoxa::EventTriggerIn> triggers;
    // The guard is declared after the list and so destroyed before it; the callback is gone before
    // the vector it refers to.
    TriggerCallbackGuard guard(reader, reader.addTriggerInCallback([&triggers](const brevoxa::EventTriggerIn& trigger) {
        triggers.push_back(trigger);
    }));
    const uint64_t binUs = timelineBinUs(range);
    reader.seek(range.startUs);
    for (;;) {
        if (reader.atEnd()) break;
        const uint64_t position = reader.currentTimestamp();
        // At or past the end the length is 0, which ends the loop below, except for a one-instant
        // recording, where readLengthUs still asks for 1 us.
        const uint64_t lengthUs = position < range.endUs ? std::min(range.endUs - position, binUs) : 0;
        const uint64_t readUs = readLengthUs(range, position, lengthUs);
        if (readUs == 0) break;
        const brevoxa::EventBuffer events = reader.readNext(readUs);
        const uint64_t next = reader.currentTimestamp();
        // Triggers go in ahead of the bin read with them; timelineEventsAtMost relies on that
        // order for its binary search.
        for (const brevoxa::EventTriggerIn& trigger : triggers) {
            if (trigger.p != 1) continue;
            PlaybackTimelineEntry entry;
            entry.timestampUs = trigger.t;
            entry.hasTrigger = true;
            // Only the low eight bits are kept, as a signed value: id 200 is stored as -56.
            entry.triggerId = static_cast<int8_t>(static_cast<uint8_t>(trigger.id & 0xff));
            entry.triggerPolarity = 1;
            timeline.push_back(entry);
        }
        triggers.clear();
        const uint64_t count = events ? events->size() : 0;
        PlaybackTimelineEntry bin;
        // A read that took the end itself leaves the position past it.
        bin.timestampUs = readUs != lengthUs ? std::min(next, range.endUs) : next;
        // Capped instead of wrapped; timelineEventsAtMost takes the cap to mean the true count is
        // unknown.
        bin.eventCount = static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
        timeline.push_back(bin);
        // A reader whose position stands still would return the same read
        // forever, with or without events.
        if (next <= position) break;
    }
    // On the normal way out the callback is removed before the rewind, so the seek cannot add to
    // the list.
    guard.removeNow();
    reader.seek(range.startUs);
}

uint64_t timelineEventsAtMost(const std::vector<PlaybackTimelineEntry>& timeline, const PlaybackRange& range,
                              uint64_t fromUs, uint64_t toUs) {
    constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
    // Times never decrease along the timeline: a bin's triggers come before
    // it and lie within it.
    auto bin = std::partition_point(timeline.begin(), timeline.end(),
                                    [fromUs](const PlaybackTimelineEntry& e) { return e.timestampUs <= fromUs; });
    uint64_t events = 0;
    uint64_t reachedUs = 0;
    // Whole bins are summed, so the result may exceed the true number. With bins at 33333, 66666
    // and 99999 holding 10, 20 and 5, the window [40000, 70000) gives 25.
    for (; bin != timeline.end() && reachedUs < toUs; ++bin) {
        if (bin->hasTrigger) continue;
        if (bin->eventCount == std::numeric_limits<uint32_t>::max()) return kUnknown;
        events += bin->eventCount;
        reachedUs = bin->timestampUs;
    }
    if (reachedUs >= toUs) return events;
    // The last bin holds the range's end itself.
    const bool last = !timeline.empty() && reachedUs == range.endUs && toUs <= saturatingAddUs(range.endUs, 1);
    // Allows for the extra microsecond of readLengthUs: if the range and its last bin end at
    // 99999, a window up to 100000 still gets a sum, and one up to 100001 is unknown.
    return last ? events : kUnknown;
}

}  // namespace brevoxa_native
