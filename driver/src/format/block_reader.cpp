// The readers' front end. A read finds the blocks its range touches in the
// event table; blocks wholly inside it decode straight into the result, on
// the pool's threads when there are several, and its edge blocks are
// decoded into the kept blocks and taken from there.
#include "format/block_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "format/reader_span.h"

namespace brevoxa {

EvFileReader::~EvFileReader() = default;

namespace format {
namespace {

constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();
constexpr size_t kNone = ~size_t(0);
// Inner blocks from which a read shares its decoding out.
constexpr size_t kShareFrom = 3;
// Events from which a result bypasses the caches as it is decoded
// (16 MiB: more than the caches of a core hold).
constexpr size_t kStreamFrom = size_t(1) << 20;

// Room for n events in v, which is empty or a recycled result. Fresh room
// grows with headroom: the windows of a stream differ in size, and the first
// touch of a large result costs more in page faults than its decode. (Huge
// pages would fault less, but the kernel may compact memory for them first,
// which stalls a read for far longer.)
void reserveEvents(std::vector<Event2D>& v, size_t n) {
    if (v.capacity() >= n) return;
    v.clear();  // stale: nothing to move
    v.shrink_to_fit();
    v.reserve(n + n / 8);
}

// The kept block of block i, marked as used now; null when not kept.
template <typename Kept, size_t N>
Kept* touch(Kept (&kept)[N], size_t i, uint64_t now) {
    for (Kept& k : kept) {
        if (k.index == i) {
            k.lastUse = now;
            return &k;
        }
    }
    return nullptr;
}

template <typename Kept, size_t N>
Kept& leastRecent(Kept (&kept)[N]) {
    return *std::min_element(kept, kept + N, [](const Kept& a, const Kept& b) { return a.lastUse < b.lastUse; });
}

}  // namespace

// ------------------------------------------------------------ block table

void BlockTable::finish() {
    const size_t n = spans_.size();
    prefixMaxT_.resize(n);
    suffixMinT_.resize(n);
    records_ = 0;
    for (size_t i = 0; i < n; ++i) {
        prefixMaxT_[i] = i ? std::max(prefixMaxT_[i - 1], spans_[i].tMax) : spans_[i].tMax;
        records_ += spans_[i].records;
    }
    for (size_t i = n; i-- > 0;)
        suffixMinT_[i] = i + 1 < n ? std::min(suffixMinT_[i + 1], spans_[i].tMin) : spans_[i].tMin;
}

void BlockTable::shrink(size_t i, uint64_t records) {
    if (records >= spans_[i].records) return;
    records_ -= spans_[i].records - records;
    spans_[i].records = records;
}

void BlockTable::candidates(uint64_t lo, uint64_t hi, size_t& first, size_t& last) const {
    // Both arrays are non-decreasing: blocks before first end before lo, and
    // from last on every block starts after hi.
    first = size_t(std::lower_bound(prefixMaxT_.begin(), prefixMaxT_.end(), lo) - prefixMaxT_.begin());
    last = size_t(std::upper_bound(suffixMinT_.begin(), suffixMinT_.end(), hi) - suffixMinT_.begin());
    if (last < first) last = first;
}

// ------------------------------------------------------------ the reader

void BlockReader::setUp(ReaderInfo facts, BlockTable events, BlockTable triggers, DecodePool* pool) {
    info_ = std::move(facts);
    events_ = std::move(events);
    triggers_ = std::move(triggers);
    pool_ = pool;
    if (info_.hasSpan) {
        position_ = info_.spanLo;
        reachesMaxTime_ = info_.spanHi == kMaxTime;
        endPosition_ = reachesMaxTime_ ? kMaxTime : info_.spanHi + 1;
    }
}

bool BlockReader::span(uint64_t& lo, uint64_t& hi) const {
    lo = info_.spanLo;
    hi = info_.spanHi;
    return info_.hasSpan;
}

FaultAction BlockReader::consult(const char* operation) const {
    return info_.consultFaults ? consultReaderFault(operation) : FaultAction::Proceed;
}

bool BlockReader::isOpen() const {
    consult("isOpen");
    return true;
}
bool BlockReader::getStartTimestamp(uint64_t& t) const {
    consult("getStartTimestamp");
    t = info_.startT;
    return true;
}
bool BlockReader::getEndTimestamp(uint64_t& t) const {
    consult("getEndTimestamp");
    t = info_.endT;
    return true;
}
bool BlockReader::getEventCount(uint64_t& count) const {
    consult("getEventCount");
    count = info_.eventCount;
    return true;
}
std::string BlockReader::getWriter() const {
    consult("getWriter");
    return info_.writer;
}
bool BlockReader::atEnd() const {
    consult("atEnd");
    return position_ >= endPosition_;
}
bool BlockReader::seek(uint64_t t) {
    consult("seek");
    position_ = t;
    return true;
}
uint64_t BlockReader::currentTimestamp() const {
    consult("currentTimestamp");
    return position_;
}
uint64_t BlockReader::getTriggerCount() const {
    consult("getTriggerCount");
    return info_.triggerCount;
}
uint16_t BlockReader::getWidth() const {
    consult("getWidth");
    return info_.width;
}
uint16_t BlockReader::getHeight() const {
    consult("getHeight");
    return info_.height;
}

EventBuffer BlockReader::readNext(uint64_t durationUs) {
    if (consult("readNext") == FaultAction::NoAdvance) return emptyBuffer();
    if (durationUs == 0 || position_ >= endPosition_) return emptyBuffer();
    const ReadSpan span = sequentialSpan(position_, durationUs, endPosition_, reachesMaxTime_);
    EventBuffer events = readRange(span.lo, span.hi);
    collectTriggers(span.lo, span.hi);
    position_ = span.next;
    triggerCallbacks_.fire(pending_);
    return events;
}

EventBuffer BlockReader::readWindow(uint64_t fromUs, uint64_t durationUs) {
    consult("readWindow");
    if (durationUs == 0) return emptyBuffer();
    return readRange(fromUs, windowLast(fromUs, durationUs));
}

uint32_t BlockReader::addTriggerInCallback(TriggerInCallback callback) {
    consult("addTriggerInCallback");
    return triggerCallbacks_.add(std::move(callback));
}
bool BlockReader::removeTriggerInCallback(uint32_t id) {
    consult("removeTriggerInCallback");
    return triggerCallbacks_.remove(id);
}

// The result vector of the previous read, taken again once the caller has
// let go of it: a window of a dense recording is tens of megabytes, and
// fresh memory for each read costs more in page faults than the decode.
EventBuffer BlockReader::emptyBuffer() {
    if (spare_ && spare_.use_count() == 1) {
        spare_->clear();
    } else {
        spare_ = std::make_shared<std::vector<Event2D>>();
    }
    return spare_;
}

// The previous result once the caller has let go of it, with whatever it
// holds; else a new vector.
EventBuffer BlockReader::recycledBuffer() {
    if (!spare_ || spare_.use_count() != 1) spare_ = std::make_shared<std::vector<Event2D>>();
    return spare_;
}

// Events with lo <= t <= hi, in file order.
EventBuffer BlockReader::readRange(uint64_t lo, uint64_t hi) {
    EventBuffer out = recycledBuffer();
    size_t first, last;
    events_.candidates(lo, hi, first, last);
    auto meets = [&](const BlockSpan& b) { return b.tMax >= lo && b.tMin <= hi; };
    auto inside = [&](const BlockSpan& b) { return b.tMin >= lo && b.tMax <= hi; };
    size_t size = 0, edges = 0, inner = 0, lastMet = kNone;
    for (size_t i = first; i < last; ++i) {
        const BlockSpan& b = events_[i];
        if (!meets(b)) continue;
        size += b.records;
        edges += !inside(b);
        inner += inside(b);
        lastMet = i;
    }
    // With the edge blocks at hand (two in a time-ordered recording) the
    // size is exact; else an upper bound, trimmed at the end. With a pool, a
    // last edge block not yet decoded (the case of every sequential read) is
    // decoded beside the inner blocks when they are shared out, with its
    // record count as the bound: no other block's place depends on it.
    KeptBlock* lateEdge = nullptr;
    if (edges <= kKeptBlocks) {
        size = 0;
        for (size_t i = first; i < last; ++i) {
            const BlockSpan& b = events_[i];
            if (!meets(b)) continue;
            if (inside(b)) {
                size += b.records;
            } else if (pool_ && i == lastMet && inner >= kShareFrom && !findKept(i)) {
                lateEdge = &leastRecent(kept_);
                lateEdge->index = kNone;
                size += b.records;
            } else {
                size += keptBlock(i).copyRange(lo, hi, nullptr);
            }
        }
    }
    // One more for the filter's store of a rejected event past the last kept
    // one.
    reserveEvents(*out, size + 1);
    // resize zero-fills what it adds: a recycled vector already has about
    // the size needed.
    if (out->size() < size + 1) out->resize(size + 1);
    Event2D* dst = out->data();
    size_t k = 0;
    tasks_.clear();
    for (size_t i = first; i < last; ++i) {
        const BlockSpan& b = events_[i];
        if (!meets(b)) continue;
        if (lateEdge && i == lastMet) {
            lateEdge->events.resize(b.records);
            tasks_.push_back(DecodeTask{i, 0, lateEdge, 0});
        } else if (!inside(b)) {
            k += keptBlock(i).copyRange(lo, hi, dst + k);
        } else if (const KeptBlock* kept = findKept(i)) {
            k += kept->copyRange(0, kMaxTime, dst + k);
        } else {
            tasks_.push_back(DecodeTask{i, k, nullptr, 0});
            k += b.records;
        }
    }
    decodeTasks(dst, k >= kStreamFrom);
    k = compactShortTasks(dst, k);
    if (lateEdge) {
        lateEdge->index = lastMet;
        lateEdge->lastUse = ++useClock_;
        k += lateEdge->copyRange(lo, hi, dst + k);
    }
    out->resize(k);
    return out;
}

// The blocks of tasks_, each decoded into dst at its place, on the pool's
// threads when there is a pool. A failure is that of the first failing block
// in file order, as when decoded one by one.
void BlockReader::decodeTasks(Event2D* dst, bool stream) {
    auto decode = [&](DecodeTask& task, unsigned slot) {
        const BlockSpan& block = events_[task.block];
        task.got = task.into ? decodeKept(*task.into, block, slot) : decodeEvents(block, dst + task.at, slot, stream);
        task.got = std::min<size_t>(task.got, block.records);
    };
    if (!pool_) {
        for (DecodeTask& task : tasks_) decode(task, 0);
        return;
    }
    std::vector<std::exception_ptr> failures(tasks_.size());
    pool_->run(tasks_.size(), [&](size_t t, unsigned slot) {
        try {
            decode(tasks_[t], slot);
        } catch (...) {
            failures[t] = std::current_exception();
        }
    });
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
}

// After decodeTasks, the k events of dst with the room of every block that
// gave fewer events than its span said (a damaged block skipped) closed up;
// returns their number. Such blocks are sized by what they gave from now on.
size_t BlockReader::compactShortTasks(Event2D* dst, size_t k) {
    bool anyShort = false;
    for (const DecodeTask& task : tasks_) anyShort |= task.got < events_[task.block].records;
    if (!anyShort) return k;
    size_t write = 0, read = 0;
    auto move = [&](size_t from, size_t n) {
        if (n && write != from) std::memmove(dst + write, dst + from, n * sizeof(Event2D));
        write += n;
    };
    for (const DecodeTask& task : tasks_) {
        if (task.into) continue;
        move(read, task.at - read);
        move(task.at, task.got);
        read = task.at + events_[task.block].records;
    }
    move(read, k - read);
    for (const DecodeTask& task : tasks_) eventsLost(task.block, task.got);
    return write;
}

void BlockReader::eventsLost(size_t i, size_t got) {
    const uint64_t records = events_[i].records;
    if (got >= records) return;
    info_.eventCount -= std::min(info_.eventCount, records - got);
    events_.shrink(i, got);
}

void BlockReader::triggersLost(size_t i, size_t got) {
    const uint64_t records = triggers_[i].records;
    if (got >= records) return;
    info_.triggerCount -= std::min(info_.triggerCount, records - got);
    triggers_.shrink(i, got);
}

size_t BlockReader::KeptBlock::copyRange(uint64_t lo, uint64_t hi, Event2D* out) const {
    if (ordered) {
        auto from = std::partition_point(events.begin(), events.end(), [lo](const Event2D& e) { return e.t < lo; });
        auto to = std::partition_point(from, events.end(), [hi](const Event2D& e) { return e.t <= hi; });
        if (out) std::copy(from, to, out);
        return size_t(to - from);
    }
    const uint64_t span = hi - lo;
    size_t k = 0;
    if (!out) {
        for (const Event2D& e : events) k += (e.t - lo) <= span;
        return k;
    }
    for (const Event2D& e : events) {
        out[k] = e;  // needs room for one more than are kept
        k += (e.t - lo) <= span;
    }
    return k;
}

const BlockReader::KeptBlock* BlockReader::findKept(size_t i) const {
    for (const KeptBlock& kept : kept_)
        if (kept.index == i) return &kept;
    return nullptr;
}

// Block i decoded, from the kept blocks or into the one used longest ago.
const BlockReader::KeptBlock& BlockReader::keptBlock(size_t i) {
    if (const KeptBlock* kept = touch(kept_, i, ++useClock_)) return *kept;
    KeptBlock& kept = leastRecent(kept_);
    const BlockSpan& block = events_[i];
    kept.index = kNone;
    kept.events.resize(block.records);
    eventsLost(i, decodeKept(kept, block, 0));
    kept.index = i;
    kept.lastUse = useClock_;
    return kept;
}

// Decodes a block into kept, sized for it already; returns the events it
// gave (kept holds just those).
size_t BlockReader::decodeKept(KeptBlock& kept, const BlockSpan& block, unsigned slot) {
    const size_t got = std::min<size_t>(decodeEvents(block, kept.events.data(), slot, false), block.records);
    kept.events.resize(got);
    kept.ordered = std::is_sorted(kept.events.begin(), kept.events.end(),
                                  [](const Event2D& a, const Event2D& b) { return a.t < b.t; });
    return got;
}

void BlockReader::collectTriggers(uint64_t lo, uint64_t hi) {
    pending_.clear();
    if (triggerCallbacks_.empty()) return;
    pulsesIn(lo, hi, pending_);
}

void BlockReader::pulsesIn(uint64_t lo, uint64_t hi, std::vector<EventTriggerIn>& out) {
    size_t first, last;
    triggers_.candidates(lo, hi, first, last);
    for (size_t i = first; i < last; ++i) {
        const BlockSpan& b = triggers_[i];
        if (b.tMax < lo || b.tMin > hi) continue;
        for (const EventTriggerIn& t : keptPulses(i))
            if (t.t >= lo && t.t <= hi) out.push_back(t);
    }
}

// The pulses of trigger block i, from the kept ones or decoded into the one
// used longest ago.
const std::vector<EventTriggerIn>& BlockReader::keptPulses(size_t i) {
    if (const KeptPulses* kept = touch(keptPulses_, i, ++useClock_)) return kept->pulses;
    KeptPulses& kept = leastRecent(keptPulses_);
    kept.index = kNone;
    decodeTriggers(triggers_[i], kept.pulses);
    triggersLost(i, kept.pulses.size());
    kept.index = i;
    kept.lastUse = useClock_;
    return kept.pulses;
}

}  // namespace format
}  // namespace brevoxa
