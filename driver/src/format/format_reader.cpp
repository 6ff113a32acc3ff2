// EvFileReader over the recording format: the index answers which blocks a
// time range touches; only those are read and decoded.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

#include "brevoxa/file_reader.h"
#include "format/format_reader.h"
#include "format/reader_span.h"
#include "format/recording_open.h"
#include "format/trigger_callbacks.h"

namespace brevoxa {

EvFileReader::~EvFileReader() = default;

namespace format {
namespace {

constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();
constexpr size_t kNone = ~size_t(0);

class RecordingReader final : public EvFileReader {
public:
    explicit RecordingReader(RecordingIndex index) : index_(std::move(index)) {
        const FileHeader& h = index_.header();
        const auto& ev = index_.events().entries();
        const bool explicitStart = index_.trustedRangeFlags() & kHeaderFlagStart;
        const bool explicitEnd = index_.trustedRangeFlags() & kHeaderFlagEnd;
        startT_ = explicitStart ? h.rangeStart : (ev.empty() ? 0 : ev.front().header.tFirst);
        endT_ = explicitEnd ? h.rangeEnd : (ev.empty() ? 0 : ev.back().header.tLast);

        // Sequential reading spans every record and the recorded range.
        bool any = index_.hasRecords() || explicitStart || explicitEnd;
        uint64_t lowest = kMaxTime, highest = 0;
        if (index_.hasRecords()) {
            lowest = index_.minTime();
            highest = index_.maxTime();
        }
        if (explicitStart) {
            lowest = std::min(lowest, h.rangeStart);
            highest = std::max(highest, h.rangeStart);
        }
        if (explicitEnd) {
            lowest = std::min(lowest, h.rangeEnd);
            highest = std::max(highest, h.rangeEnd);
        }
        if (any) {
            position_ = lowest;
            reachesMaxTime_ = highest == kMaxTime;
            endPosition_ = reachesMaxTime_ ? kMaxTime : highest + 1;
            hasSpan_ = true;
            spanLo_ = lowest;
            spanHi_ = highest;
        }
    }

    bool span(uint64_t& lo, uint64_t& hi) const {
        lo = spanLo_;
        hi = spanHi_;
        return hasSpan_;
    }

    bool isOpen() const override {
        consultReaderFault("isOpen");
        return true;
    }
    bool getStartTimestamp(uint64_t& t) const override {
        consultReaderFault("getStartTimestamp");
        t = startT_;
        return true;
    }
    bool getEndTimestamp(uint64_t& t) const override {
        consultReaderFault("getEndTimestamp");
        t = endT_;
        return true;
    }
    bool getEventCount(uint64_t& count) const override {
        consultReaderFault("getEventCount");
        count = index_.events().recordCount();
        return true;
    }
    std::string getWriter() const override {
        consultReaderFault("getWriter");
        return index_.header().writer;
    }
    bool atEnd() const override {
        consultReaderFault("atEnd");
        return position_ >= endPosition_;
    }
    bool seek(uint64_t t) override {
        consultReaderFault("seek");
        position_ = t;
        return true;
    }
    uint64_t currentTimestamp() const override {
        consultReaderFault("currentTimestamp");
        return position_;
    }
    uint64_t getTriggerCount() const override {
        consultReaderFault("getTriggerCount");
        return index_.triggers().recordCount();
    }

    EventBuffer readNext(uint64_t durationUs) override {
        if (consultReaderFault("readNext") == FaultAction::NoAdvance) return emptyBuffer();
        if (durationUs == 0 || position_ >= endPosition_) return emptyBuffer();
        const ReadSpan span = sequentialSpan(position_, durationUs, endPosition_, reachesMaxTime_);
        EventBuffer events = readRange(span.lo, span.hi);
        collectTriggers(span.lo, span.hi);
        position_ = span.next;
        fireTriggers();
        return events;
    }

    EventBuffer readWindow(uint64_t fromUs, uint64_t durationUs) override {
        consultReaderFault("readWindow");
        if (durationUs == 0) return emptyBuffer();
        return readRange(fromUs, windowLast(fromUs, durationUs));
    }

    uint32_t addTriggerInCallback(TriggerInCallback callback) override {
        consultReaderFault("addTriggerInCallback");
        return triggerCallbacks_.add(std::move(callback));
    }
    bool removeTriggerInCallback(uint32_t id) override {
        consultReaderFault("removeTriggerInCallback");
        return triggerCallbacks_.remove(id);
    }
    uint16_t getWidth() const override {
        consultReaderFault("getWidth");
        return index_.header().width;
    }
    uint16_t getHeight() const override {
        consultReaderFault("getHeight");
        return index_.header().height;
    }

private:
    // The result vector of the previous read, taken again once the caller has
    // let go of it: a window of a dense recording is tens of megabytes, and
    // fresh memory for each read costs more in page faults than the decode.
    EventBuffer emptyBuffer() {
        if (spare_ && spare_.use_count() == 1) {
            spare_->clear();
        } else {
            spare_ = std::make_shared<std::vector<Event2D>>();
        }
        return spare_;
    }

    // Events with lo <= t <= hi, in file order. Blocks wholly inside the
    // window decode straight into the result, on the pool's threads when
    // there are several; the window's edge blocks are decoded into the kept
    // blocks and taken from there.
    EventBuffer readRange(uint64_t lo, uint64_t hi) {
        EventBuffer out = recycledBuffer();
        const BlockList& list = index_.events();
        size_t first, last;
        list.candidates(lo, hi, first, last);
        const auto& entries = list.entries();
        auto meets = [&](const BlockHeader& h) { return h.tMax >= lo && h.tMin <= hi; };
        auto inside = [&](const BlockHeader& h) { return h.tMin >= lo && h.tMax <= hi; };
        size_t size = 0, edges = 0, inner = 0, lastMet = kNone;
        for (size_t i = first; i < last; ++i) {
            const BlockHeader& h = entries[i].header;
            if (!meets(h)) continue;
            size += h.recordCount;
            edges += !inside(h);
            inner += inside(h);
            lastMet = i;
        }
        // With the edge blocks at hand (two in a time-ordered recording) the
        // size is exact; else an upper bound, trimmed at the end. A last
        // edge block not yet decoded (the case of every sequential read) is
        // decoded beside the inner blocks when they are shared out, with its
        // record count as the bound: no other block's place depends on it.
        KeptBlock* lateEdge = nullptr;
        if (edges <= kKeptBlocks) {
            size = 0;
            for (size_t i = first; i < last; ++i) {
                const BlockHeader& h = entries[i].header;
                if (!meets(h)) continue;
                if (inside(h)) {
                    size += h.recordCount;
                } else if (i == lastMet && inner >= kShareFrom && !findKept(i)) {
                    lateEdge = &leastRecentKept();
                    lateEdge->index = kNone;
                    size += h.recordCount;
                } else {
                    size += keptBlock(i).copyRange(lo, hi, nullptr);
                }
            }
        }
        // One more for the filter's store of a rejected event past the last
        // kept one.
        reserveEvents(*out, size + 1);
        // resize zero-fills what it adds: a recycled vector already has
        // about the size needed.
        if (out->size() < size + 1) out->resize(size + 1);
        Event2D* dst = out->data();
        size_t k = 0;
        tasks_.clear();
        for (size_t i = first; i < last; ++i) {
            const BlockHeader& h = entries[i].header;
            if (!meets(h)) continue;
            if (lateEdge && i == lastMet) {
                lateEdge->events.resize(h.recordCount);
                tasks_.push_back(DecodeTask{i, 0, lateEdge});
            } else if (!inside(h)) {
                k += keptBlock(i).copyRange(lo, hi, dst + k);
            } else if (const KeptBlock* kept = findKept(i)) {
                k += kept->copyRange(0, kMaxTime, dst + k);
            } else {
                tasks_.push_back(DecodeTask{i, k, nullptr});
                k += h.recordCount;
            }
        }
        decodeTasks(dst, k >= kStreamFrom);
        if (lateEdge) {
            lateEdge->index = lastMet;
            lateEdge->lastUse = ++useClock_;
            k += lateEdge->copyRange(lo, hi, dst + k);
        }
        out->resize(k);
        return out;
    }

    // Inner blocks from which a read shares its decoding out.
    static constexpr size_t kShareFrom = 3;
    // Events from which a result bypasses the caches as it is decoded
    // (16 MiB: more than the caches of a core hold).
    static constexpr size_t kStreamFrom = size_t(1) << 20;

    struct KeptBlock;
    struct DecodeTask {
        size_t entry;
        size_t at;        // in the result
        KeptBlock* into;  // or into this kept block, whole
    };

    // The blocks of tasks_, each decoded into dst at its place; the pool's
    // threads take part when there are several. A failure is that of the
    // first failing block in file order, as when decoded one by one.
    void decodeTasks(Event2D* dst, bool stream) {
        const auto& entries = index_.events().entries();
        DecodePool& pool = index_.pool();
        if (payloads_.size() < pool.threads()) payloads_.resize(pool.threads());
        std::vector<std::exception_ptr> failures(tasks_.size());
        pool.run(tasks_.size(), [&](size_t t, unsigned slot) {
            try {
                const DecodeTask& task = tasks_[t];
                if (task.into)
                    decodeKept(*task.into, entries[task.entry], payloads_[slot]);
                else
                    decodeBlock(entries[task.entry], dst + task.at, payloads_[slot], stream);
            } catch (...) {
                failures[t] = std::current_exception();
            }
        });
        for (const std::exception_ptr& f : failures)
            if (f) std::rethrow_exception(f);
    }

    // Room for n events in v, which is empty or a recycled result. Fresh
    // room grows with headroom: the windows of a stream differ in size, and
    // the first touch of a large result costs more in page faults than its
    // decode. (Huge pages would fault less, but the kernel may compact
    // memory for them first, which stalls a read for far longer.)
    static void reserveEvents(std::vector<Event2D>& v, size_t n) {
        if (v.capacity() >= n) return;
        v.clear();  // stale: nothing to move
        v.shrink_to_fit();
        v.reserve(n + n / 8);
    }

    // The previous result once the caller has let go of it, with whatever it
    // holds; else a new vector.
    EventBuffer recycledBuffer() {
        if (!spare_ || spare_.use_count() != 1) spare_ = std::make_shared<std::vector<Event2D>>();
        return spare_;
    }

    void decodeBlock(const IndexEntry& entry, Event2D* out) { decodeBlock(entry, out, buffer_); }
    void decodeBlock(const IndexEntry& entry, Event2D* out, std::vector<uint8_t>& buffer, bool stream = false) const {
        const uint8_t* payload = index_.loadPayload(entry, buffer);
        const int64_t got = stream ? decodeEventsStreaming(entry.header, payload, out)
                                   : decodeEvents(entry.header, payload, 0, kMaxTime, out);
        if (got != int64_t(entry.header.recordCount))
            throw std::runtime_error("corrupt recording: block at offset " + std::to_string(entry.offset) +
                                     " does not decode");
    }

    // A decoded event block kept for the next read: consecutive windows
    // share their edge blocks.
    struct KeptBlock {
        std::vector<Event2D> events;
        size_t index = kNone;
        bool ordered = false;  // times never decrease: a window is one stretch
        uint64_t lastUse = 0;

        // Copies the events with lo <= t <= hi to out (when not null), in
        // order; returns their number. out has room for one event more.
        size_t copyRange(uint64_t lo, uint64_t hi, Event2D* out) const {
            if (ordered) {
                auto from =
                    std::partition_point(events.begin(), events.end(), [lo](const Event2D& e) { return e.t < lo; });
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
    };

    const KeptBlock* findKept(size_t i) const {
        for (const KeptBlock& kept : kept_)
            if (kept.index == i) return &kept;
        return nullptr;
    }

    // Block i decoded, from the kept blocks or into the one used longest ago.
    const KeptBlock& keptBlock(size_t i) {
        ++useClock_;
        for (KeptBlock& kept : kept_) {
            if (kept.index == i) {
                kept.lastUse = useClock_;
                return kept;
            }
        }
        KeptBlock& kept = leastRecentKept();
        const IndexEntry& entry = index_.events().entries()[i];
        kept.index = kNone;
        kept.events.resize(entry.header.recordCount);
        decodeKept(kept, entry, buffer_);
        kept.index = i;
        kept.lastUse = useClock_;
        return kept;
    }

    KeptBlock& leastRecentKept() {
        return *std::min_element(kept_, kept_ + kKeptBlocks,
                                 [](const KeptBlock& a, const KeptBlock& b) { return a.lastUse < b.lastUse; });
    }

    // Decodes a block into kept, sized for it already.
    void decodeKept(KeptBlock& kept, const IndexEntry& entry, std::vector<uint8_t>& buffer) const {
        decodeBlock(entry, kept.events.data(), buffer);
        kept.ordered = std::is_sorted(kept.events.begin(), kept.events.end(),
                                      [](const Event2D& a, const Event2D& b) { return a.t < b.t; });
    }

    void collectTriggers(uint64_t lo, uint64_t hi) {
        pending_.clear();
        if (triggerCallbacks_.empty()) return;
        const BlockList& list = index_.triggers();
        size_t first, last;
        list.candidates(lo, hi, first, last);
        for (size_t i = first; i < last; ++i) {
            const BlockHeader& h = list.entries()[i].header;
            if (h.tMax < lo || h.tMin > hi) continue;
            const uint8_t* payload = index_.loadPayload(list.entries()[i], buffer_);
            if (!decodeTriggers(h, payload, scratch_))
                throw std::runtime_error("corrupt recording: block at offset " +
                                         std::to_string(list.entries()[i].offset) + " does not decode");
            for (const EventTriggerIn& t : scratch_)
                if (t.t >= lo && t.t <= hi) pending_.push_back(t);
        }
    }

    void fireTriggers() { triggerCallbacks_.fire(pending_); }

    RecordingIndex index_;
    uint64_t startT_ = 0;
    uint64_t endT_ = 0;
    uint64_t position_ = 0;
    uint64_t endPosition_ = 0;
    bool reachesMaxTime_ = false;
    bool hasSpan_ = false;
    uint64_t spanLo_ = 0, spanHi_ = 0;
    std::vector<uint8_t> buffer_;
    static constexpr size_t kKeptBlocks = 2;
    KeptBlock kept_[kKeptBlocks];
    uint64_t useClock_ = 0;
    EventBuffer spare_;
    std::vector<DecodeTask> tasks_;
    std::vector<std::vector<uint8_t>> payloads_;  // one per pool thread
    std::vector<EventTriggerIn> scratch_;
    std::vector<EventTriggerIn> pending_;
    TriggerCallbacks triggerCallbacks_;
};

}  // namespace

std::unique_ptr<EvFileReader> openRecordingReader(std::unique_ptr<ByteSource> source, std::string& error,
                                                  std::vector<std::string>* notes, std::string* indexState,
                                                  unsigned threads) {
    RecordingIndex index;
    if (!index.open(std::move(source), error, threads)) return nullptr;
    if (notes) *notes = index.notes();
    if (indexState) {
        *indexState = index.footerUsed() ? "complete" : "rebuilt (no footer)";
        if (!index.damaged().empty())
            *indexState += ", " + std::to_string(index.damaged().size()) + " damaged block" +
                           (index.damaged().size() == 1 ? "" : "s") + " skipped";
    }
    return std::make_unique<RecordingReader>(std::move(index));
}

bool recordingTimeSpan(const EvFileReader& reader, uint64_t& lo, uint64_t& hi) {
    auto* r = dynamic_cast<const RecordingReader*>(&reader);
    return r && r->span(lo, hi);
}

}  // namespace format

std::unique_ptr<EvFileReader> EvFileReader::createFileReader(const std::string& path) {
    format::consultReaderFault("createFileReader");
    std::string error;
    format::OpenedRecording opened = format::openRecordingFile(path, error);
    // The interface has no way to say why, nor what open found: both go to
    // stderr, once.
    if (!opened.reader && !error.empty())
        std::fprintf(stderr, "brevoxa driver: cannot open recording %s: %s\n", path.c_str(), error.c_str());
    for (const std::string& note : opened.notes)
        std::fprintf(stderr, "brevoxa driver: recording %s: %s\n", path.c_str(), note.c_str());
    return std::move(opened.reader);
}

}  // namespace brevoxa
