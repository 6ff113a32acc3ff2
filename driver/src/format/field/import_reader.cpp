// EvFileReader over an ImportDecoder. Time rule: records (events and
// triggers together, in file order) never go back in time; one stepping
// back takes the largest time met so far. So the whole file is time
// ordered, its blocks' ranges are sorted, and a sequential scan meets each
// record exactly once.
#include "format/field/import_reader.h"
#include "format/block_reader.h"
#include "format/decode_pool.h"
#include "format/own/format_codec.h"
#include "threads/helper_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace brevoxa::format {

const uint8_t* SourceWindow::at(uint64_t offset, size_t n, size_t& avail) {
    const uint64_t total = source_.size();
    if (offset >= total) {
        avail = 0;
        return nullptr;
    }
    const uint64_t wanted = std::min<uint64_t>(n, total - offset);
    if (offset < start_ || offset + wanted > start_ + filled_) {
        // Small enough to stay in a core's cache between the read and the
        // decode.
        constexpr size_t kChunk = 256 << 10;
        // Twice what is asked for at least: a reader asking for n bytes at
        // each step refills once per n bytes, not at every step.
        const size_t length = size_t(std::min<uint64_t>(std::max(kChunk, 2 * n), total - offset));
        if (capacity_ < length) {
            buffer_.reset(new uint8_t[length]);  // not zeroed: the read fills it
            capacity_ = length;
        }
        if (!source_.readAt(offset, buffer_.get(), length)) {
            filled_ = 0;
            throw ImportError("cannot read the file at byte offset " + std::to_string(offset));
        }
        start_ = offset;
        filled_ = length;
    }
    avail = size_t(start_ + filled_ - offset);
    return buffer_.get() + (offset - start_);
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

// Blocks decoded ahead of a sequential reader, on the driver's helper
// threads, each with a decoder of its own over the shared source. Shared
// with the tasks, which may start after the reader is gone: they then do
// nothing; the reader waits only for those running.
struct DecodeAhead {
    enum class State { Empty, Busy, Ready, Failed };
    struct Slot {
        size_t block = ~size_t(0);
        State state = State::Empty;
        std::vector<Event2D> events;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    std::vector<std::unique_ptr<ImportDecoder>> decoders;  // one per slot
    unsigned running = 0;
    bool closed = false;
};

class ImportReader final : public BlockReader, public StreamsSource {
public:
    ImportReader(std::unique_ptr<ImportDecoder> decoder, std::vector<Block> blocks, uint64_t events, uint64_t triggers,
                 uint64_t firstEventT, uint64_t lastEventT, uint16_t width, uint16_t height, std::string writer,
                 std::unique_ptr<ImportStreams> streams)
        : decoder_(std::move(decoder)),
          blocks_(std::move(blocks)),
          streams_(streams ? std::move(streams) : std::make_unique<ImportStreams>()) {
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
        // Decoders of their own for the blocks ahead, where the format can
        // make them (one that cannot decodes block by block on the reading
        // thread).
        const unsigned helpers = std::min(decodeThreads() - 1, kAheadBlocks);
        for (unsigned k = 0; k < helpers && !blocks_.empty(); ++k) {
            std::unique_ptr<ImportDecoder> d = decoder_->slice(blocks_.front().state.offset, UINT64_MAX);
            if (!d) break;
            ahead_->decoders.push_back(std::move(d));
        }
        ahead_->slots.resize(ahead_->decoders.size());
        setUp(std::move(facts), std::move(eventTable), std::move(triggerTable), nullptr);
    }

    const std::vector<ImuSample>& imuSamples() const override { return streams_->imu; }
    const std::vector<FrameInfo>& frameIndex() const override { return streams_->frames; }
    void readFramePixels(size_t i, std::vector<uint8_t>& pixels) const override {
        const FrameInfo& frame = streams_->frames.at(i);
        // The decoder's own buffers serve the event reads: frames read
        // through the source directly, one at a time.
        std::lock_guard<std::mutex> lock(frameMutex_);
        streams_->readPixels(frame, pixels);
    }

    ~ImportReader() override {
        std::unique_lock<std::mutex> lock(ahead_->mutex);
        ahead_->closed = true;
        ahead_->changed.wait(lock, [&] { return ahead_->running == 0; });
    }

private:
    size_t decodeEvents(const BlockSpan& block, Event2D* out, unsigned, bool) override {
        const bool sequential = block.ref == lastBlock_ + 1;
        lastBlock_ = block.ref;
        size_t k = 0;
        if (!takeAhead(block, out, k)) {
            decodeBlock(*decoder_, records_, block.ref, [&](const ImportRecord& r, uint64_t t) {
                if (r.trigger) return;
                if (k == block.records) changed(block.ref);
                out[k++] = Event2D{t, r.x, r.y, r.p};
            });
        }
        if (k != block.records) changed(block.ref);
        if (sequential) decodeAheadOf(block.ref);
        return k;
    }

    void decodeTriggers(const BlockSpan& block, std::vector<EventTriggerIn>& out) override {
        out.clear();
        decodeBlock(*decoder_, records_, block.ref, [&](const ImportRecord& r, uint64_t t) {
            if (r.trigger) out.push_back(EventTriggerIn{int16_t(r.p), t, r.id});
        });
    }

    // Block i's events from a slot that decoded it ahead (waiting while it
    // does), into out; false when no slot holds it.
    bool takeAhead(const BlockSpan& block, Event2D* out, size_t& k) {
        DecodeAhead& a = *ahead_;
        std::unique_lock<std::mutex> lock(a.mutex);
        for (DecodeAhead::Slot& slot : a.slots) {
            if (slot.block != block.ref || slot.state == DecodeAhead::State::Empty) continue;
            a.changed.wait(lock, [&] { return slot.state != DecodeAhead::State::Busy; });
            if (slot.state == DecodeAhead::State::Failed) {
                slot.block = ~size_t(0);
                slot.state = DecodeAhead::State::Empty;
                std::rethrow_exception(std::exchange(slot.error, nullptr));
            }
            // Busy again while copied, so no task takes the slot meanwhile.
            slot.state = DecodeAhead::State::Busy;
            lock.unlock();
            k = std::min<size_t>(slot.events.size(), block.records + 1);
            std::copy(slot.events.begin(), slot.events.begin() + std::min<size_t>(k, block.records), out);
            lock.lock();
            slot.block = ~size_t(0);
            slot.state = DecodeAhead::State::Empty;
            return true;
        }
        return false;
    }

    // Posts the decoding of the event blocks after block i that no slot
    // holds, into the free slots, in order.
    void decodeAheadOf(size_t i) {
        std::shared_ptr<DecodeAhead> a = ahead_;
        std::lock_guard<std::mutex> lock(a->mutex);
        size_t next = i;
        for (size_t n = 0; n < a->slots.size(); ++n) {
            do ++next;
            while (next < blocks_.size() && blocks_[next].events == 0);
            if (next >= blocks_.size()) return;
            bool held = false;
            for (const DecodeAhead::Slot& slot : a->slots) held |= slot.block == next;
            if (held) continue;
            size_t free = a->slots.size();
            for (size_t s = 0; s < a->slots.size(); ++s) {
                // A block behind, or far ahead after a seek back, is stale.
                DecodeAhead::Slot& slot = a->slots[s];
                if (slot.state == DecodeAhead::State::Empty ||
                    (slot.state != DecodeAhead::State::Busy && (slot.block <= i || slot.block > i + a->slots.size()))) {
                    free = s;
                    break;
                }
            }
            if (free == a->slots.size()) return;
            DecodeAhead::Slot& slot = a->slots[free];
            slot.block = next;
            slot.state = DecodeAhead::State::Busy;
            slot.error = nullptr;
            ++a->running;
            const Block* block = &blocks_[next];
            threads::HelperPool::shared().post("bvx-decode", [a, free, block, next] {
                DecodeAhead::Slot& slot = a->slots[free];
                {
                    std::lock_guard<std::mutex> lock(a->mutex);
                    if (a->closed) {
                        slot.state = DecodeAhead::State::Empty;
                        --a->running;
                        a->changed.notify_all();
                        return;
                    }
                }
                std::vector<ImportRecord> records(kBatch);
                std::exception_ptr error;
                try {
                    // Room for one more: a block holding more than it did
                    // at open is caught by its count.
                    slot.events.resize(size_t(block->events) + 1);
                    Event2D* out = slot.events.data();
                    size_t k = 0;
                    decodeBlock(*a->decoders[free], records.data(), *block, next,
                                [&](const ImportRecord& r, uint64_t t) {
                                    if (!r.trigger && k <= block->events) out[k++] = Event2D{t, r.x, r.y, r.p};
                                });
                    slot.events.resize(k);
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(a->mutex);
                slot.error = error;
                slot.state = error ? DecodeAhead::State::Failed : DecodeAhead::State::Ready;
                --a->running;
                a->changed.notify_all();
            });
        }
    }

    template <typename Take>
    void decodeBlock(ImportDecoder& decoder, ImportRecord* records, size_t i, Take take) {
        decodeBlock(decoder, records, blocks_[i], i, take);
    }

    // Every record of a block (number i), with its time after the time rule.
    template <typename Take>
    static void decodeBlock(ImportDecoder& decoder, ImportRecord* records, const Block& block, size_t i, Take take) {
        decoder.restart(block.state);
        uint64_t runningMax = block.runningMax;
        uint32_t left = block.records;
        while (left > 0) {
            const size_t n = decoder.decode(records, std::min<uint32_t>(left, kBatch));
            if (n == 0)
                throw ImportError("the file changed under the reader: block " + std::to_string(i) + " ends early");
            for (size_t k = 0; k < n; ++k) {
                runningMax = std::max(runningMax, records[k].t);
                take(records[k], runningMax);
            }
            left -= uint32_t(n);
        }
    }

    [[noreturn]] static void changed(size_t i) {
        throw ImportError("the file changed under the reader: block " + std::to_string(i) +
                          " holds another number of events");
    }

    static constexpr size_t kBatch = 4096;
    // Blocks decoded ahead at most (each up to 1 MiB of events).
    static constexpr unsigned kAheadBlocks = 6;
    std::unique_ptr<ImportDecoder> decoder_;
    std::vector<Block> blocks_;
    std::unique_ptr<ImportStreams> streams_;
    mutable std::mutex frameMutex_;
    ImportRecord records_[kBatch];
    std::shared_ptr<DecodeAhead> ahead_ = std::make_shared<DecodeAhead>();
    size_t lastBlock_ = ~size_t(0);  // so block 0 reads as sequential
};

}  // namespace

namespace {

// What a scan of records found; times after the time rule.
struct ScanTotals {
    std::vector<Block> blocks;
    uint64_t events = 0, triggers = 0, steppedBack = 0;
    uint64_t firstEventT = 0, lastEventT = 0;
    uint16_t maxX = 0, maxY = 0;
    uint64_t runningMax = 0;  // the time rule's state at the end
    bool anyRecord = false;   // and the time of the first record as read
    uint64_t firstRecordT = 0;
    DecoderState end;
};

constexpr size_t kScanBatch = 4096;

// Counts decoded records into c (its fields in locals: stores through c
// could alias the records).
void countDecoded(const ImportRecord* records, size_t n, ScanCounts& c) {
    uint64_t runningMax = c.runningMax, events = c.events, triggers = c.triggers, steppedBack = c.steppedBack;
    uint64_t firstEventT = c.firstEventT, lastEventT = c.lastEventT;
    uint16_t maxX = c.maxX, maxY = c.maxY;
    for (size_t k = 0; k < n; ++k) {
        const ImportRecord& r = records[k];
        steppedBack += r.t < runningMax;
        runningMax = std::max(runningMax, r.t);
        if (r.trigger) {
            ++triggers;
        } else {
            if (events == 0) firstEventT = runningMax;
            lastEventT = runningMax;
            ++events;
            maxX = std::max(maxX, r.x);
            maxY = std::max(maxY, r.y);
        }
    }
    c = ScanCounts{runningMax, events, triggers, steppedBack, firstEventT, lastEventT, maxX, maxY};
}

// Scans from the decoder's state to its end, the time rule starting from
// s.runningMax. Throws ImportError.
void scanRecords(ImportDecoder& decoder, ScanTotals& s, std::vector<ImportRecord>& records) {
    const bool counts = decoder.countsRecords();
    if (!counts) records.resize(kScanBatch);
    ScanCounts c{s.runningMax, s.events, s.triggers, s.steppedBack, s.firstEventT, s.lastEventT, s.maxX, s.maxY};
    Block current{decoder.state(), c.runningMax, 0, 0, 0, 0};
    for (;;) {
        const uint64_t runningMaxBefore = c.runningMax, eventsBefore = c.events;
        const size_t want = kImportBlockRecords - current.records;
        uint64_t firstT = 0;
        size_t n = 0;
        if (counts) {
            n = decoder.countRecords(want, c, firstT);
        } else {
            n = decoder.decode(records.data(), std::min(kScanBatch, want));
            if (n > 0) {
                firstT = records[0].t;
                countDecoded(records.data(), n, c);
            }
        }
        if (n == 0) break;
        if (!s.anyRecord) {
            s.anyRecord = true;
            s.firstRecordT = firstT;
        }
        if (current.records == 0) current.firstT = std::max(runningMaxBefore, firstT);
        current.records += uint32_t(n);
        current.events += uint32_t(c.events - eventsBefore);
        current.lastT = c.runningMax;
        if (current.records == kImportBlockRecords) {
            s.blocks.push_back(current);
            current = Block{decoder.state(), c.runningMax, 0, 0, 0, 0};
        }
    }
    if (current.records > 0) s.blocks.push_back(current);
    s.runningMax = c.runningMax;
    s.events = c.events;
    s.triggers = c.triggers;
    s.steppedBack = c.steppedBack;
    s.firstEventT = c.firstEventT;
    s.lastEventT = c.lastEventT;
    s.maxX = c.maxX;
    s.maxY = c.maxY;
    s.end = decoder.state();
}

// Slices smaller than this are not worth a thread.
constexpr uint64_t kMinSliceBytes = 4 << 20;

// The scan in slices on several threads, each slice's figures then shifted
// to the absolute state at its start, in file order. False (and nothing
// taken from the slices) when the decoder cannot be cut, a slice fails or
// one would not give what one thread gives: a slice whose first record
// steps back behind the slices before it (their time rule reaches into it),
// damage (the one-thread scan then names the first), a decoder's own reason.
bool scanInSlices(ImportDecoder& decoder, ScanTotals& total) {
    // One pool for the process, its threads kept between opens (starting
    // them costs milliseconds on a busy machine); an open while another
    // scans makes its own.
    static DecodePool shared;
    static std::mutex sharedInUse;
    std::unique_lock<std::mutex> useShared(sharedInUse, std::try_to_lock);
    std::unique_ptr<DecodePool> own;
    if (!useShared.owns_lock()) own = std::make_unique<DecodePool>();
    DecodePool& pool = own ? *own : shared;
    if (pool.threads() < 2) return false;
    const DecoderState start = decoder.state();
    std::vector<uint64_t> begins = decoder.sliceStarts(size_t(pool.threads()) * 4, kMinSliceBytes);
    if (begins.empty()) return false;
    begins.insert(begins.begin(), start.offset);
    const size_t n = begins.size();
    std::vector<std::unique_ptr<ImportDecoder>> slices(n);
    for (size_t i = 0; i < n; ++i) {
        slices[i] = decoder.slice(begins[i], i + 1 < n ? begins[i + 1] : UINT64_MAX);
        if (!slices[i]) return false;
    }
    std::vector<ScanTotals> parts(n);
    std::vector<DecoderState> relative(n);
    std::vector<char> failed(n, 0);
    std::vector<std::vector<ImportRecord>> scratch(pool.threads());
    pool.run(n, [&](size_t i, unsigned slot) {
        try {
            relative[i] = slices[i]->state();
            scanRecords(*slices[i], parts[i], scratch[slot]);
        } catch (...) {
            failed[i] = 1;
        }
    });
    const bool timesShift = decoder.sliceTimesFollowState();
    DecoderState absolute = start;
    uint64_t runningMax = 0;
    for (size_t i = 0; i < n; ++i) {
        if (failed[i] || !slices[i]->sliceHolds(absolute)) return false;
        ScanTotals& p = parts[i];
        const uint64_t shift = absolute.a - relative[i].a;  // modulo 2^64: either way
        const uint64_t timeShift = timesShift ? shift : 0;
        if (p.anyRecord) {
            // From its first record on, the slice's running maximum is at
            // least that record's time: the time rule before no longer
            // matters once the slice starts at or after it.
            if (p.firstRecordT + timeShift < runningMax) return false;
            for (size_t j = 0; j < p.blocks.size(); ++j) {
                Block b = p.blocks[j];
                b.state.a += shift;
                b.runningMax = j == 0 ? runningMax : b.runningMax + timeShift;
                b.firstT += timeShift;
                b.lastT += timeShift;
                total.blocks.push_back(b);
            }
            if (p.events > 0) {
                if (total.events == 0) total.firstEventT = p.firstEventT + timeShift;
                total.lastEventT = p.lastEventT + timeShift;
            }
            runningMax = p.runningMax + timeShift;
        }
        total.events += p.events;
        total.triggers += p.triggers;
        total.steppedBack += p.steppedBack;
        total.maxX = std::max(total.maxX, p.maxX);
        total.maxY = std::max(total.maxY, p.maxY);
        absolute = p.end;
        absolute.a += shift;
    }
    for (const auto& s : slices) decoder.absorb(*s);
    total.runningMax = runningMax;
    total.end = absolute;
    return true;
}

}  // namespace

// ------------------------------------------------------------ kept scans

namespace {

thread_local const ImportScanScope* tScope = nullptr;

struct KeptScan {
    FileIdentity identity;
    std::string path, settings;
    ScanTotals scan;
    std::string decoderNotes;
    uint64_t lastUse = 0;
};

std::mutex gKeptMutex;
std::vector<KeptScan> gKept;  // guarded by gKeptMutex
uint64_t gKeptClock = 0;
std::atomic<uint64_t> gScansRun{0};

bool keptScan(const ImportScanScope& scope, ScanTotals& scan, std::string& notes) {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    for (KeptScan& k : gKept) {
        if (k.identity == scope.identity && k.settings == scope.settings) {
            scan = k.scan;
            notes = k.decoderNotes;
            k.lastUse = ++gKeptClock;
            return true;
        }
    }
    return false;
}

void keepScan(const ImportScanScope& scope, const ScanTotals& scan, const std::string& notes) {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    // Entries of the same file, and of files no longer as they were
    // (deleted, written, replaced), go.
    gKept.erase(std::remove_if(gKept.begin(), gKept.end(),
                               [&](const KeptScan& k) {
                                   FileIdentity now;
                                   return (k.identity.device == scope.identity.device &&
                                           k.identity.inode == scope.identity.inode && k.settings == scope.settings) ||
                                          !fileIdentityAt(k.path, now) || !(now == k.identity);
                               }),
                gKept.end());
    if (gKept.size() >= kKeptImportScans)
        gKept.erase(std::min_element(gKept.begin(), gKept.end(),
                                     [](const KeptScan& a, const KeptScan& b) { return a.lastUse < b.lastUse; }));
    gKept.push_back(KeptScan{scope.identity, scope.path, scope.settings, scan, notes, ++gKeptClock});
}

}  // namespace

ImportScanScope::ImportScanScope(const ByteSource& source, std::string path, std::string settings)
    : path(std::move(path)), settings(std::move(settings)), outer_(tScope) {
    known = source.fileIdentity(identity);
    tScope = this;
}

ImportScanScope::~ImportScanScope() { tScope = outer_; }

size_t importScansKept() {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    return gKept.size();
}

uint64_t importScansRun() { return gScansRun.load(); }

void forgetImportScans() {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    gKept.clear();
}

bool sensorFromLargest(const std::string& format, bool any, uint16_t maxX, uint16_t maxY, uint16_t& width,
                       uint16_t& height, std::string& error) {
    if (!any) {
        error = format +
                ": the file holds no event, so it gives no sensor size; give the sensor size (open option "
                "sensor, --sensor)";
        return false;
    }
    // 65535 + 1 would wrap: such a file is refused, as any past the limit.
    if (maxX >= kMaxSensorSide || maxY >= kMaxSensorSide) {
        error = format + ": events reach x " + std::to_string(maxX) + ", y " + std::to_string(maxY) +
                ", past the largest supported sensor, " + std::to_string(kMaxSensorSide) + " x " +
                std::to_string(kMaxSensorSide);
        return false;
    }
    width = uint16_t(maxX + 1);
    height = uint16_t(maxY + 1);
    return true;
}

ImportOpened openImportReader(std::unique_ptr<ImportDecoder> decoder, const std::string& writer, std::string& error) {
    ImportOpened opened;
    ScanTotals scan;
    const ImportScanScope* scope = tScope && tScope->known && decoder->scanReusable() ? tScope : nullptr;
    std::string decoderNotes;
    const bool kept = scope && keptScan(*scope, scan, decoderNotes);
    try {
        const DecoderState start = decoder->state();
        if (!kept && !scanInSlices(*decoder, scan)) {
            scan = ScanTotals{};
            decoder->restart(start);
            std::vector<ImportRecord> records;
            scanRecords(*decoder, scan, records);
        }
    } catch (const ImportError& e) {
        error = e.what();
        return opened;
    }
    if (!kept) {
        decoderNotes = decoder->notes();
        ++gScansRun;
    }
    std::vector<Block>& blocks = scan.blocks;
    const uint64_t events = scan.events, triggers = scan.triggers, steppedBack = scan.steppedBack;
    const uint64_t firstEventT = scan.firstEventT, lastEventT = scan.lastEventT;
    const uint16_t maxX = scan.maxX, maxY = scan.maxY;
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
    std::unique_ptr<ImportStreams> streams;
    std::vector<std::string> streamNotes;
    try {
        streams = decoder->scanStreams(streamNotes);
    } catch (const ImportError& e) {
        error = e.what();
        return opened;
    }
    // A decoder says what it skipped in one string, "; " between sentences.
    const std::string& skipped = decoderNotes;
    for (size_t at = 0; at < skipped.size();) {
        const size_t end = std::min(skipped.find("; ", at), skipped.size());
        if (end > at) opened.notes.push_back(skipped.substr(at, end - at));
        at = end + 2;
    }
    opened.notes.insert(opened.notes.end(), streamNotes.begin(), streamNotes.end());
    opened.indexState = "built at open";
    for (const std::string& note : opened.notes) opened.indexState += "; " + note;
    if (!blocks.empty()) {
        opened.anyRecord = true;
        opened.minTime = blocks.front().firstT;
        opened.maxTime = blocks.back().lastT;
    }
    if (scope && !kept) keepScan(*scope, scan, decoderNotes);
    opened.reader = std::make_unique<ImportReader>(std::move(decoder), std::move(blocks), events, triggers, firstEventT,
                                                   lastEventT, width, height, writer, std::move(streams));
    return opened;
}

}  // namespace brevoxa::format
