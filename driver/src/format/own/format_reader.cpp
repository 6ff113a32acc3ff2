// EvFileReader over the recording format: a BlockReader over the blocks the
// index lists; a read loads and decodes only those its time range touches,
// on the index's pool. The blocks a footer lists are checked when first
// read: one found damaged then is skipped, as open skips those it finds.
#include "format/own/format_reader.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "format/block_reader.h"

namespace brevoxa::format {
namespace {

constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();

BlockTable tableOf(const BlockList& list) {
    BlockTable table;
    const auto& entries = list.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        const BlockHeader& h = entries[i].header;
        table.add(BlockSpan{h.tMin, h.tMax, h.recordCount, i});
    }
    table.finish();
    return table;
}

class RecordingReader final : public BlockReader, public StreamsSource {
public:
    RecordingReader(RecordingIndex index, DamageReport report) : index_(std::move(index)), report_(std::move(report)) {
        const FileHeader& h = index_.header();
        const auto& ev = index_.events().entries();
        const bool explicitStart = index_.trustedRangeFlags() & kHeaderFlagStart;
        const bool explicitEnd = index_.trustedRangeFlags() & kHeaderFlagEnd;
        ReaderInfo facts;
        facts.startT = explicitStart ? h.rangeStart : (ev.empty() ? 0 : ev.front().header.tFirst);
        facts.endT = explicitEnd ? h.rangeEnd : (ev.empty() ? 0 : ev.back().header.tLast);
        facts.eventCount = index_.events().recordCount();
        facts.triggerCount = index_.triggers().recordCount();
        facts.width = h.width;
        facts.height = h.height;
        facts.writer = h.writer;

        // Sequential reading spans every record and the recorded range.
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
        facts.hasSpan = index_.hasRecords() || explicitStart || explicitEnd;
        if (facts.hasSpan) {
            facts.spanLo = lowest;
            facts.spanHi = highest;
        }
        payloads_.resize(index_.pool().threads());
        setUp(std::move(facts), tableOf(index_.events()), tableOf(index_.triggers()), &index_.pool());
    }

    const std::vector<ImuSample>& imuSamples() const override { return index_.imuSamples(); }
    const std::vector<FrameInfo>& frameIndex() const override { return index_.frames(); }
    void readFramePixels(size_t i, std::vector<uint8_t>& pixels) const override {
        std::lock_guard<std::mutex> lock(frameLock_);
        index_.readFramePixels(i, pixels);
    }

private:
    size_t decodeEvents(const BlockSpan& block, Event2D* out, unsigned slot, bool stream) override {
        const IndexEntry& entry = index_.events().entries()[block.ref];
        if (entry.damaged) return 0;
        const char* damage = nullptr;
        const uint8_t* payload = index_.loadPayload(entry, payloads_[slot], damage);
        if (!payload) return skip(entry, damage);
        // A block read for the first time is decoded with the checked
        // decoder, as open checks a block.
        const int64_t got = stream && entry.verified ? decodeEventsStreaming(entry.header, payload, out)
                                                     : format::decodeEvents(entry.header, payload, 0, kMaxTime, out);
        if (got != int64_t(entry.header.recordCount)) {
            if (!entry.verified) return skip(entry, "payload does not decode to its header");
            throw corrupt(entry);
        }
        entry.verified = true;
        return size_t(got);
    }

    void decodeTriggers(const BlockSpan& block, std::vector<EventTriggerIn>& out) override {
        const IndexEntry& entry = index_.triggers().entries()[block.ref];
        out.clear();
        if (entry.damaged) return;
        const char* damage = nullptr;
        const uint8_t* payload = index_.loadPayload(entry, payloads_[0], damage);
        if (!payload) {
            skip(entry, damage);
            return;
        }
        if (!format::decodeTriggers(entry.header, payload, out)) {
            out.clear();
            if (!entry.verified) {
                skip(entry, "payload does not decode to its header");
                return;
            }
            throw corrupt(entry);
        }
        entry.verified = true;
    }

    // A block found damaged at its first read: skipped from now on, and
    // told. Called from the pool's threads too.
    size_t skip(const IndexEntry& entry, const char* reason) {
        entry.damaged = true;
        if (report_) {
            const std::string note = describeDamage(DamagedBlock{entry.offset, entry.header, reason});
            std::lock_guard<std::mutex> lock(reportLock_);
            report_(note);
        }
        return 0;
    }

    static std::runtime_error corrupt(const IndexEntry& entry) {
        return std::runtime_error("corrupt recording: block at offset " + std::to_string(entry.offset) +
                                  " does not decode");
    }

    RecordingIndex index_;
    DamageReport report_;
    std::mutex reportLock_;
    mutable std::mutex frameLock_;
    std::vector<std::vector<uint8_t>> payloads_;  // one per pool thread
};

}  // namespace

std::unique_ptr<EvFileReader> openRecordingReader(std::unique_ptr<ByteSource> source, std::string& error,
                                                  std::vector<std::string>* notes, std::string* indexState,
                                                  unsigned threads, DamageReport report) {
    RecordingIndex index;
    if (!index.open(std::move(source), error, threads, CheckBlocks::WhenRead)) return nullptr;
    if (notes) *notes = index.notes();
    if (indexState) {
        *indexState = index.footerUsed() ? "complete" : "rebuilt (no footer)";
        if (!index.damaged().empty())
            *indexState += ", " + std::to_string(index.damaged().size()) + " damaged block" +
                           (index.damaged().size() == 1 ? "" : "s") + " skipped";
    }
    return std::make_unique<RecordingReader>(std::move(index), std::move(report));
}

bool recordingTimeSpan(const EvFileReader& reader, uint64_t& lo, uint64_t& hi) {
    auto* r = dynamic_cast<const RecordingReader*>(&reader);
    return r && r->span(lo, hi);
}

}  // namespace brevoxa::format
