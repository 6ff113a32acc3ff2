// EvFileReader over the recording format: the index answers which blocks a
// time range touches; only those are read and decoded.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "brevoxa/file_reader.h"
#include "format/format_reader.h"
#include "format/recording_open.h"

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
        }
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
        const uint64_t lo = position_;
        const uint64_t next = durationUs >= endPosition_ - lo ? endPosition_ : lo + durationUs;
        const uint64_t hi = (next == endPosition_ && reachesMaxTime_) ? kMaxTime : next - 1;
        EventBuffer events = readRange(lo, hi);
        collectTriggers(lo, hi);
        position_ = next;
        fireTriggers();
        return events;
    }

    EventBuffer readWindow(uint64_t fromUs, uint64_t durationUs) override {
        consultReaderFault("readWindow");
        if (durationUs == 0) return emptyBuffer();
        // from + duration may pass 2^64: the window then reaches the last time.
        const uint64_t hi = durationUs - 1 > kMaxTime - fromUs ? kMaxTime : fromUs + (durationUs - 1);
        return readRange(fromUs, hi);
    }

    uint32_t addTriggerInCallback(TriggerInCallback callback) override {
        consultReaderFault("addTriggerInCallback");
        uint32_t id = nextCallbackId_++;
        if (nextCallbackId_ == 0) nextCallbackId_ = 1;
        callbacks_.emplace_back(id, std::move(callback));
        return id;
    }
    bool removeTriggerInCallback(uint32_t id) override {
        consultReaderFault("removeTriggerInCallback");
        auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [id](const auto& c) { return c.first == id; });
        if (it == callbacks_.end()) return false;
        callbacks_.erase(it);
        return true;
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
    // window decode straight into the result; the window's edge blocks are
    // decoded into the kept blocks and taken from there.
    EventBuffer readRange(uint64_t lo, uint64_t hi) {
        EventBuffer out = recycledBuffer();
        const BlockList& list = index_.events();
        size_t first, last;
        list.candidates(lo, hi, first, last);
        const auto& entries = list.entries();
        auto meets = [&](const BlockHeader& h) { return h.tMax >= lo && h.tMin <= hi; };
        auto inside = [&](const BlockHeader& h) { return h.tMin >= lo && h.tMax <= hi; };
        size_t size = 0, edges = 0;
        for (size_t i = first; i < last; ++i) {
            const BlockHeader& h = entries[i].header;
            if (!meets(h)) continue;
            size += h.recordCount;
            edges += !inside(h);
        }
        // With the edge blocks at hand (two in a time-ordered recording) the
        // size is exact; else an upper bound, trimmed at the end.
        if (edges <= kKeptBlocks) {
            size = 0;
            for (size_t i = first; i < last; ++i) {
                const BlockHeader& h = entries[i].header;
                if (meets(h)) size += inside(h) ? h.recordCount : keptBlock(i).copyRange(lo, hi, nullptr);
            }
        }
        // One more for the filter's store of a rejected event past the last
        // kept one. resize zero-fills what it adds: a recycled vector
        // already has about the size needed.
        if (out->capacity() < size + 1) {
            out->clear();  // stale: nothing to move, and no more room than asked for
            out->reserve(size + 1);
        }
        if (out->size() < size + 1) out->resize(size + 1);
        Event2D* dst = out->data();
        size_t k = 0;
        for (size_t i = first; i < last; ++i) {
            const IndexEntry& entry = entries[i];
            const BlockHeader& h = entry.header;
            if (!meets(h)) continue;
            if (!inside(h)) {
                k += keptBlock(i).copyRange(lo, hi, dst + k);
            } else if (const KeptBlock* kept = findKept(i)) {
                k += kept->copyRange(0, kMaxTime, dst + k);
            } else {
                decodeBlock(entry, dst + k);
                k += h.recordCount;
            }
        }
        out->resize(k);
        return out;
    }

    // The previous result once the caller has let go of it, with whatever it
    // holds; else a new vector.
    EventBuffer recycledBuffer() {
        if (!spare_ || spare_.use_count() != 1) spare_ = std::make_shared<std::vector<Event2D>>();
        return spare_;
    }

    void decodeBlock(const IndexEntry& entry, Event2D* out) {
        const uint8_t* payload = index_.loadPayload(entry, buffer_);
        if (decodeEvents(entry.header, payload, 0, kMaxTime, out) != int64_t(entry.header.recordCount))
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
        KeptBlock& kept = *std::min_element(
            kept_, kept_ + kKeptBlocks, [](const KeptBlock& a, const KeptBlock& b) { return a.lastUse < b.lastUse; });
        const IndexEntry& entry = index_.events().entries()[i];
        kept.index = kNone;
        kept.events.resize(entry.header.recordCount);
        decodeBlock(entry, kept.events.data());
        kept.ordered = std::is_sorted(kept.events.begin(), kept.events.end(),
                                      [](const Event2D& a, const Event2D& b) { return a.t < b.t; });
        kept.index = i;
        kept.lastUse = useClock_;
        return kept;
    }

    void collectTriggers(uint64_t lo, uint64_t hi) {
        pending_.clear();
        if (callbacks_.empty()) return;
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

    void fireTriggers() {
        if (pending_.empty()) return;
        // A callback may remove callbacks (itself too): work on a copy and
        // skip the ones removed meanwhile.
        auto callbacks = callbacks_;
        for (const EventTriggerIn& t : pending_) {
            for (const auto& [id, fn] : callbacks) {
                bool registered = std::any_of(callbacks_.begin(), callbacks_.end(),
                                              [id = id](const auto& c) { return c.first == id; });
                if (registered && fn) fn(t);
            }
        }
        pending_.clear();
    }

    RecordingIndex index_;
    uint64_t startT_ = 0;
    uint64_t endT_ = 0;
    uint64_t position_ = 0;
    uint64_t endPosition_ = 0;
    bool reachesMaxTime_ = false;
    std::vector<uint8_t> buffer_;
    static constexpr size_t kKeptBlocks = 2;
    KeptBlock kept_[kKeptBlocks];
    uint64_t useClock_ = 0;
    EventBuffer spare_;
    std::vector<EventTriggerIn> scratch_;
    std::vector<EventTriggerIn> pending_;
    std::vector<std::pair<uint32_t, TriggerInCallback>> callbacks_;
    uint32_t nextCallbackId_ = 1;
};

}  // namespace

std::unique_ptr<EvFileReader> openRecordingReader(std::unique_ptr<ByteSource> source, std::string& error,
                                                  const std::string& name, std::string* indexState) {
    RecordingIndex index;
    if (!index.open(std::move(source), error)) {
        if (!name.empty() && error != "not a recording")
            std::fprintf(stderr, "brevoxa driver: cannot open recording %s: %s\n", name.c_str(), error.c_str());
        return nullptr;
    }
    if (!name.empty())
        for (const std::string& note : index.notes())
            std::fprintf(stderr, "brevoxa driver: recording %s: %s\n", name.c_str(), note.c_str());
    if (indexState) {
        *indexState = index.footerUsed() ? "complete" : "rebuilt (no footer)";
        if (!index.damaged().empty())
            *indexState += ", " + std::to_string(index.damaged().size()) + " damaged block" +
                           (index.damaged().size() == 1 ? "" : "s") + " skipped";
    }
    return std::make_unique<RecordingReader>(std::move(index));
}

}  // namespace format

std::unique_ptr<EvFileReader> EvFileReader::createFileReader(const std::string& path) {
    format::consultReaderFault("createFileReader");
    std::string error;
    format::OpenedRecording opened = format::openRecordingFile(path, error);
    // The interface has no way to say why; the reader of our own format has
    // printed its reason already.
    if (!opened.reader && !error.empty() && opened.format != "brevoxa")
        std::fprintf(stderr, "brevoxa driver: cannot open recording %s: %s\n", path.c_str(), error.c_str());
    return std::move(opened.reader);
}

}  // namespace brevoxa
