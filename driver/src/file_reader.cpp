// EvFileReader over the recording format: the index answers which blocks a
// time range touches; only those are read and decoded.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "brevoxa/file_reader.h"
#include "format_reader.h"

namespace brevoxa {

EvFileReader::~EvFileReader() = default;

namespace format {
namespace {

constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();

class RecordingReader final : public EvFileReader {
public:
    explicit RecordingReader(RecordingIndex index) : index_(std::move(index)) {
        const FileHeader& h = index_.header();
        const auto& ev = index_.events().entries();
        const bool explicitStart = h.flags & kHeaderFlagStart;
        const bool explicitEnd = h.flags & kHeaderFlagEnd;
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
        if (consultReaderFault("readNext") == FaultAction::NoAdvance)
            return emptyBuffer();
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

    // Events with lo <= t <= hi, in file order.
    EventBuffer readRange(uint64_t lo, uint64_t hi) {
        EventBuffer out = emptyBuffer();
        const BlockList& list = index_.events();
        size_t first, last;
        list.candidates(lo, hi, first, last);
        const auto& entries = list.entries();
        size_t total = 0;
        for (size_t i = first; i < last; ++i)
            if (entries[i].header.tMax >= lo && entries[i].header.tMin <= hi) total += entries[i].header.recordCount;
        out->reserve(total);
        for (size_t i = first; i < last; ++i) {
            const BlockHeader& h = entries[i].header;
            if (h.tMax < lo || h.tMin > hi) continue;
            const std::vector<Event2D>& block = decodedBlock(i);
            if (h.tMin >= lo && h.tMax <= hi) {
                out->insert(out->end(), block.begin(), block.end());
            } else {
                for (const Event2D& e : block)
                    if (e.t >= lo && e.t <= hi) out->push_back(e);
            }
        }
        return out;
    }

    // The events of one event block, decoded into a reused buffer that
    // stays in cache. The last block is kept: consecutive windows share
    // their edge blocks.
    const std::vector<Event2D>& decodedBlock(size_t i) {
        if (decodedIndex_ == i) return decoded_;
        const IndexEntry& entry = index_.events().entries()[i];
        decodedIndex_ = kNone;
        const uint8_t* payload = index_.loadPayload(entry, buffer_);
        decoded_.resize(entry.header.recordCount);
        if (decodeEvents(entry.header, payload, 0, kMaxTime, decoded_.data()) != int64_t(entry.header.recordCount))
            throw std::runtime_error("corrupt recording: block at offset " + std::to_string(entry.offset) +
                                     " does not decode");
        decodedIndex_ = i;
        return decoded_;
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
    static constexpr size_t kNone = ~size_t(0);
    std::vector<Event2D> decoded_;
    size_t decodedIndex_ = kNone;
    EventBuffer spare_;
    std::vector<EventTriggerIn> scratch_;
    std::vector<EventTriggerIn> pending_;
    std::vector<std::pair<uint32_t, TriggerInCallback>> callbacks_;
    uint32_t nextCallbackId_ = 1;
};

}  // namespace

std::unique_ptr<EvFileReader> openRecordingReader(std::unique_ptr<ByteSource> source, std::string& error) {
    RecordingIndex index;
    if (!index.open(std::move(source), error)) return nullptr;
    return std::make_unique<RecordingReader>(std::move(index));
}

}  // namespace format

std::unique_ptr<EvFileReader> EvFileReader::createFileReader(const std::string& path) {
    format::consultReaderFault("createFileReader");
    std::string error;
    auto source = format::openFileSource(path, error);
    if (!source) return nullptr;
    return format::openRecordingReader(std::move(source), error);
}

}  // namespace brevoxa
