// EvFileReader over an ImportDecoder. Time rule: records (events and
// triggers together, in file order) never go back in time; one stepping
// back takes the largest time met so far. So the whole file is time
// ordered, its blocks' ranges are sorted, and a sequential scan meets each
// record exactly once.
#include "format/field/import_reader.h"
#include "format/block_reader.h"
#include "format/own/format_codec.h"

#include <algorithm>
#include <cstring>

namespace brevoxa::format {

const uint8_t* SourceWindow::at(uint64_t offset, size_t n, size_t& avail) {
    const uint64_t total = source_.size();
    if (offset >= total) {
        avail = 0;
        return nullptr;
    }
    const uint64_t wanted = std::min<uint64_t>(n, total - offset);
    if (offset < start_ || offset + wanted > start_ + filled_) {
        constexpr size_t kChunk = 1 << 20;
        // Twice what is asked for at least: a reader asking for n bytes at
        // each step refills once per n bytes, not at every step.
        const size_t length = size_t(std::min<uint64_t>(std::max(kChunk, 2 * n), total - offset));
        if (buffer_.size() < length) buffer_.resize(length);
        if (!source_.readAt(offset, buffer_.data(), length)) {
            filled_ = 0;
            throw ImportError("cannot read the file at byte offset " + std::to_string(offset));
        }
        start_ = offset;
        filled_ = length;
    }
    avail = size_t(start_ + filled_ - offset);
    return buffer_.data() + (offset - start_);
}

namespace {

struct Block {
    DecoderState state;   // where its first record starts
    uint64_t runningMax;  // the time rule's state there
    uint32_t records;
    uint32_t events;
    uint64_t firstT;  // of its first and last record (after the rule)
    uint64_t lastT;
};

class ImportReader final : public BlockReader {
public:
    ImportReader(std::unique_ptr<ImportDecoder> decoder, std::vector<Block> blocks, uint64_t events, uint64_t triggers,
                 uint64_t firstEventT, uint64_t lastEventT, uint16_t width, uint16_t height, std::string writer)
        : decoder_(std::move(decoder)), blocks_(std::move(blocks)) {
        ReaderInfo facts;
        facts.startT = firstEventT;
        facts.endT = lastEventT;
        facts.eventCount = events;
        facts.triggerCount = triggers;
        facts.width = width;
        facts.height = height;
        facts.writer = std::move(writer);
        facts.consultFaults = false;
        // Every block is in the table of what it holds (in both when it
        // holds events and triggers), with the range of all its records.
        BlockTable eventTable, triggerTable;
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const Block& b = blocks_[i];
            if (b.events) eventTable.add(BlockSpan{b.firstT, b.lastT, b.events, i});
            if (b.records > b.events) triggerTable.add(BlockSpan{b.firstT, b.lastT, b.records - b.events, i});
        }
        eventTable.finish();
        triggerTable.finish();
        if (!blocks_.empty()) {
            facts.hasSpan = true;
            facts.spanLo = blocks_.front().firstT;
            facts.spanHi = blocks_.back().lastT;
        }
        // One decoder, restarted for each block: blocks decode one by one.
        setUp(std::move(facts), std::move(eventTable), std::move(triggerTable), nullptr);
    }

private:
    void decodeEvents(const BlockSpan& block, Event2D* out, unsigned, bool) override {
        size_t k = 0;
        decodeBlock(block.ref, [&](const ImportRecord& r, uint64_t t) {
            if (r.trigger) return;
            if (k == block.records) changed(block.ref);
            out[k++] = Event2D{t, r.x, r.y, r.p};
        });
        if (k != block.records) changed(block.ref);
    }

    void decodeTriggers(const BlockSpan& block, std::vector<EventTriggerIn>& out) override {
        out.clear();
        decodeBlock(block.ref, [&](const ImportRecord& r, uint64_t t) {
            if (r.trigger) out.push_back(EventTriggerIn{int16_t(r.p), t, r.id});
        });
    }

    // Every record of block i, with its time after the time rule.
    template <typename Take>
    void decodeBlock(size_t i, Take take) {
        const Block& block = blocks_[i];
        decoder_->restart(block.state);
        uint64_t runningMax = block.runningMax;
        uint32_t left = block.records;
        while (left > 0) {
            const size_t n = decoder_->decode(records_, std::min<uint32_t>(left, kBatch));
            if (n == 0)
                throw ImportError("the file changed under the reader: block " + std::to_string(i) + " ends early");
            for (size_t k = 0; k < n; ++k) {
                runningMax = std::max(runningMax, records_[k].t);
                take(records_[k], runningMax);
            }
            left -= uint32_t(n);
        }
    }

    [[noreturn]] static void changed(size_t i) {
        throw ImportError("the file changed under the reader: block " + std::to_string(i) +
                          " holds another number of events");
    }

    static constexpr size_t kBatch = 4096;
    std::unique_ptr<ImportDecoder> decoder_;
    std::vector<Block> blocks_;
    ImportRecord records_[kBatch];
};

}  // namespace

ImportOpened openImportReader(std::unique_ptr<ImportDecoder> decoder, const std::string& writer, std::string& error) {
    ImportOpened opened;
    std::vector<Block> blocks;
    uint64_t events = 0, triggers = 0, steppedBack = 0;
    uint64_t firstEventT = 0, lastEventT = 0;
    uint16_t maxX = 0, maxY = 0;
    uint64_t runningMax = 0;
    constexpr size_t kBatch = 4096;
    std::vector<ImportRecord> records(kBatch);
    try {
        Block current{decoder->state(), 0, 0, 0, 0, 0};
        for (;;) {
            const size_t want = std::min<size_t>(kBatch, kImportBlockRecords - current.records);
            const size_t n = decoder->decode(records.data(), want);
            if (n == 0) break;
            for (size_t k = 0; k < n; ++k) {
                const ImportRecord& r = records[k];
                if (r.t < runningMax) ++steppedBack;
                runningMax = std::max(runningMax, r.t);
                if (current.records == 0) current.firstT = runningMax;
                current.lastT = runningMax;
                ++current.records;
                if (r.trigger) {
                    ++triggers;
                } else {
                    if (events == 0) firstEventT = runningMax;
                    lastEventT = runningMax;
                    ++events;
                    ++current.events;
                    maxX = std::max(maxX, r.x);
                    maxY = std::max(maxY, r.y);
                }
            }
            if (current.records == kImportBlockRecords) {
                blocks.push_back(current);
                current = Block{decoder->state(), runningMax, 0, 0, 0, 0};
            }
        }
        if (current.records > 0) blocks.push_back(current);
    } catch (const ImportError& e) {
        error = e.what();
        return opened;
    }
    uint16_t width = 0, height = 0;
    if (!decoder->sensorSize(events > 0, maxX, maxY, width, height, error)) return opened;
    // The bound of our own format: a player allocates frames of this size.
    if (width > kMaxSensorSide || height > kMaxSensorSide) {
        error = writer.substr(0, writer.find(',')) + ": sensor size " + std::to_string(width) + " x " +
                std::to_string(height) + " is larger than the largest supported, " + std::to_string(kMaxSensorSide) +
                " x " + std::to_string(kMaxSensorSide);
        return opened;
    }

    if (steppedBack)
        opened.notes.push_back(std::to_string(steppedBack) + " records stepping back in time moved forward");
    // A decoder says what it skipped in one string, "; " between sentences.
    const std::string skipped = decoder->notes();
    for (size_t at = 0; at < skipped.size();) {
        const size_t end = std::min(skipped.find("; ", at), skipped.size());
        if (end > at) opened.notes.push_back(skipped.substr(at, end - at));
        at = end + 2;
    }
    opened.indexState = "built at open";
    for (const std::string& note : opened.notes) opened.indexState += "; " + note;
    if (!blocks.empty()) {
        opened.anyRecord = true;
        opened.minTime = blocks.front().firstT;
        opened.maxTime = blocks.back().lastT;
    }
    opened.reader = std::make_unique<ImportReader>(std::move(decoder), std::move(blocks), events, triggers, firstEventT,
                                                   lastEventT, width, height, writer);
    return opened;
}

}  // namespace brevoxa::format
