#include "format/timeline_bins.h"

#include <algorithm>
#include <limits>

#include "format/block_reader.h"
#include "format/reader_span.h"

namespace brevoxa::format {

namespace {

constexpr uint64_t kFramePeriodUs = 33333;
constexpr uint64_t kMaxBins = uint64_t(1) << 16;
constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();
// Bins read together for the exact timeline hold about this many events:
// a result that stays in the caches, as the events are then visited.
constexpr uint64_t kGroupEvents = uint64_t(1) << 19;

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > kMaxTime - b ? kMaxTime : a + b; }

// The recording's range [start, max(start, end)] as the module keeps it.
struct Range {
    uint64_t startUs = 0, endUs = 0;
    bool hasRange() const { return startUs != 0 || endUs != 0; }
};

Range rangeOf(EvFileReader& reader) {
    uint64_t start = 0, end = 0;
    reader.getStartTimestamp(start);
    reader.getEndTimestamp(end);
    return {start, std::max(start, end)};
}

// How long the scan's read from position is: the bin, and one more
// microsecond for the read that takes the end itself.
uint64_t readLength(const Range& range, uint64_t fromUs, uint64_t lengthUs) {
    if (!range.hasRange() || fromUs > range.endUs) return lengthUs;
    if (lengthUs > 0 && range.endUs - fromUs == lengthUs) return saturatingAdd(lengthUs, 1);
    if (lengthUs == 0 && range.startUs == range.endUs && fromUs == range.endUs) return 1;
    return lengthUs;
}

// The bins of a block reader's scan without reading: every bin but the
// last is [start + k * binUs, start + (k + 1) * binUs); hiLast is the last
// time the last bin takes. False when the scan reads nothing.
bool binLayout(const BlockReader& reader, const Range& range, uint64_t binUs, TimelineBins& out, uint64_t& hiLast) {
    uint64_t lo = 0, hi = 0;
    if (!reader.span(lo, hi)) return false;
    const bool reachesMax = hi == kMaxTime;
    const uint64_t endPosition = reachesMax ? kMaxTime : hi + 1;
    uint64_t position = range.startUs;
    while (position < endPosition) {
        const uint64_t lengthUs = position < range.endUs ? std::min(range.endUs - position, binUs) : 0;
        const uint64_t readUs = readLength(range, position, lengthUs);
        if (readUs == 0) break;
        const ReadSpan span = sequentialSpan(position, readUs, endPosition, reachesMax);
        out.stamps.push_back(readUs != lengthUs ? std::min(span.next, range.endUs) : span.next);
        hiLast = span.hi;
        if (span.next <= position) break;
        position = span.next;
    }
    return !out.stamps.empty();
}

size_t binOf(uint64_t t, const Range& range, uint64_t binUs, size_t bins) {
    return size_t(std::min<uint64_t>((t - range.startUs) / binUs, bins - 1));
}

void takeRising(BlockReader& reader, const Range& range, uint64_t hiLast, TimelineBins& out) {
    std::vector<EventTriggerIn> pulses;
    reader.pulsesIn(range.startUs, hiLast, pulses);
    for (const EventTriggerIn& p : pulses)
        if (p.p == 1) out.rising.push_back(p);
    std::stable_sort(out.rising.begin(), out.rising.end(),
                     [](const EventTriggerIn& a, const EventTriggerIn& b) { return a.t < b.t; });
}

// The index's counts of each bin (out.stamps laid out): each block's
// records spread over the bins its time range crosses.
void spreadBlocks(const BlockReader& reader, const Range& range, uint64_t hiLast, TimelineBins& out) {
    const size_t n = out.stamps.size();
    out.counts.assign(n, 0);
    const BlockTable& blocks = reader.eventBlocks();
    // Blocks of a file in time order cross about as many bins as there are
    // blocks and bins; a file whose blocks each span much of it would make
    // this loop long. Past this many steps a block counts in its first bin.
    uint64_t stepsLeft = uint64_t(1) << 26;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BlockSpan& b = blocks[i];
        if (b.records == 0 || b.tMax < b.tMin || b.tMax < range.startUs || b.tMin > hiLast) continue;
        // Records before time x + 1 of the block's range, spread evenly.
        const unsigned __int128 length = (unsigned __int128)(b.tMax - b.tMin) + 1;
        auto before = [&](uint64_t x) {
            return uint64_t((unsigned __int128)b.records * ((unsigned __int128)(x - b.tMin) + 1) / length);
        };
        const uint64_t from = std::max(b.tMin, range.startUs);
        const uint64_t to = std::min(b.tMax, hiLast);
        const size_t first = binOf(from, range, out.binUs, n), last = binOf(to, range, out.binUs, n);
        uint64_t taken = from > b.tMin ? before(from - 1) : 0;
        if (last - first >= stepsLeft) {
            out.counts[first] += before(to) - taken;
            continue;
        }
        stepsLeft -= last - first;
        for (size_t k = first; k <= last; ++k) {
            const uint64_t binEnd = k + 1 < n ? range.startUs + (k + 1) * out.binUs - 1 : hiLast;
            const uint64_t upTo = before(std::min(binEnd, to));
            out.counts[k] += upTo - taken;
            taken = upTo;
        }
    }
}

// The module's own scan, for a reader without a block index.
void scanBinByBin(EvFileReader& reader, const Range& range, uint64_t binUs, TimelineBins& out,
                  const std::function<bool(double)>& progress) {
    std::vector<EventTriggerIn> pulses;
    const uint32_t id = reader.addTriggerInCallback([&pulses](const EventTriggerIn& t) { pulses.push_back(t); });
    struct Remove {
        EvFileReader& reader;
        uint32_t id;
        ~Remove() {
            try {
                reader.removeTriggerInCallback(id);
                reader.seek(0);
            } catch (...) {
                // the reader's failure that ended the scan is the one reported
            }
        }
    } remove{reader, id};
    reader.seek(range.startUs);
    const double span = double(std::max<uint64_t>(range.endUs - range.startUs, 1));
    for (;;) {
        if (reader.atEnd()) break;
        const uint64_t position = reader.currentTimestamp();
        const uint64_t lengthUs = position < range.endUs ? std::min(range.endUs - position, binUs) : 0;
        const uint64_t readUs = readLength(range, position, lengthUs);
        if (readUs == 0) break;
        const EventBuffer events = reader.readNext(readUs);
        const uint64_t next = reader.currentTimestamp();
        for (const EventTriggerIn& t : pulses)
            if (t.p == 1) out.rising.push_back(t);
        pulses.clear();
        out.stamps.push_back(readUs != lengthUs ? std::min(next, range.endUs) : next);
        out.counts.push_back(events ? events->size() : 0);
        if (next <= position) break;
        if (progress && !progress(double(std::min(next, range.endUs) - range.startUs) / span)) return;
    }
    out.exact = true;
}

}  // namespace

uint64_t timelineBinUs(uint64_t startUs, uint64_t endUs) {
    const uint64_t span = endUs > startUs ? endUs - startUs : 0;
    const uint64_t binsNeeded = span / kFramePeriodUs + (span % kFramePeriodUs != 0);
    if (binsNeeded <= kMaxBins) return kFramePeriodUs;
    return span / kMaxBins + (span % kMaxBins != 0);
}

bool timelineFromIndex(EvFileReader& any, TimelineBins& out) {
    auto* reader = dynamic_cast<BlockReader*>(&any);
    if (!reader) return false;
    const Range range = rangeOf(any);
    TimelineBins bins;
    bins.binUs = timelineBinUs(range.startUs, range.endUs);
    uint64_t hiLast = 0;
    if (binLayout(*reader, range, bins.binUs, bins, hiLast)) {
        spreadBlocks(*reader, range, hiLast, bins);
        takeRising(*reader, range, hiLast, bins);
    }
    out = std::move(bins);
    return true;
}

void exactTimeline(EvFileReader& any, TimelineBins& out, const std::function<bool(double)>& progress) {
    const Range range = rangeOf(any);
    out = TimelineBins{};
    out.binUs = timelineBinUs(range.startUs, range.endUs);
    auto* reader = dynamic_cast<BlockReader*>(&any);
    if (!reader) {
        scanBinByBin(any, range, out.binUs, out, progress);
        return;
    }
    uint64_t hiLast = 0;
    if (!binLayout(*reader, range, out.binUs, out, hiLast)) {
        out.exact = true;
        return;
    }
    // The index's counts say where the events are: a bin that holds many
    // is read alone and counted by the read's size, without touching its
    // events (a large result is written past the caches); runs of bins that
    // hold few are read together and their events put in their bins.
    spreadBlocks(*reader, range, hiLast, out);
    const std::vector<uint64_t> estimates = std::move(out.counts);
    const size_t n = out.stamps.size();
    out.counts.assign(n, 0);
    const uint64_t total = std::max<uint64_t>(reader->eventBlocks().recordCount(), 1);
    uint64_t done = 0;
    auto binLo = [&](size_t k) { return range.startUs + k * out.binUs; };
    auto binHi = [&](size_t k) { return k + 1 < n ? binLo(k + 1) - 1 : hiLast; };
    auto read = [&](size_t first, size_t last) {
        const uint64_t from = binLo(first), to = binHi(last);
        const uint64_t duration = to - from == kMaxTime ? kMaxTime : to - from + 1;
        const EventBuffer events = reader->readWindow(from, duration);
        const size_t got = events ? events->size() : 0;
        done += got;
        if (first == last) {
            out.counts[first] += got;
            return;
        }
        // The bin is found by division only when an event leaves the
        // current one: events come nearly in time order.
        uint64_t* counts = out.counts.data();
        size_t k = first;
        uint64_t lo = binLo(k), hi = binHi(k);
        for (size_t i = 0; i < got; ++i) {
            const uint64_t t = (*events)[i].t;
            if (t < lo || t > hi) {
                k = binOf(t, range, out.binUs, n);
                lo = binLo(k);
                hi = binHi(k);
            }
            ++counts[k];
        }
    };
    for (size_t first = 0; first < n;) {
        size_t last = first;
        uint64_t held = estimates[first];
        while (held < kGroupEvents && last + 1 < n && held + estimates[last + 1] <= kGroupEvents)
            held += estimates[++last];
        read(first, last);
        first = last + 1;
        if (progress && !progress(std::min(0.99, double(done) / double(total)))) return;
    }
    takeRising(*reader, range, hiLast, out);
    out.exact = true;
}

}  // namespace brevoxa::format
