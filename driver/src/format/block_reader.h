// The front end of every recording reader: sequential and windowed reads,
// the trigger callbacks, the decoded blocks kept between reads and the use
// of the decode pool. A format gives it its index at open (the time range
// and record count of each block, one table for events and one for
// triggers) and decodes one block when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/decode_pool.h"
#include "format/trigger_callbacks.h"

namespace brevoxa::format {

enum class FaultAction { Proceed, NoAdvance };
// Counts one call of the named reader operation against the process-wide
// fault table (sim_recordings.cpp); throws std::runtime_error when a fault
// says so.
FaultAction consultReaderFault(const char* operation);

// One block of records as the front end sees it: the range of its times,
// how many records a decode yields, and the format's own number for it.
struct BlockSpan {
    uint64_t tMin, tMax;
    uint64_t records;
    size_t ref;
};

// Blocks of one kind in file order, with what a time query needs.
class BlockTable {
public:
    void add(const BlockSpan& span) { spans_.push_back(span); }
    // After the last add.
    void finish();
    size_t size() const { return spans_.size(); }
    const BlockSpan& operator[](size_t i) const { return spans_[i]; }
    uint64_t recordCount() const { return records_; }
    // Block i found to hold fewer records than its span said (a damaged
    // block skipped when read): later reads size it by what it holds.
    void shrink(size_t i, uint64_t records);
    // Blocks [first, last) that may hold records with lo <= t <= hi; each
    // still needs its own range check when the table is not time ordered.
    void candidates(uint64_t lo, uint64_t hi, size_t& first, size_t& last) const;

private:
    std::vector<BlockSpan> spans_;
    std::vector<uint64_t> prefixMaxT_;  // max tMax of blocks [0, i]
    std::vector<uint64_t> suffixMinT_;  // min tMin of blocks [i, n)
    uint64_t records_ = 0;
};

// What a reader tells besides its records, fixed at open.
struct ReaderInfo {
    uint64_t startT = 0, endT = 0;  // getStartTimestamp, getEndTimestamp
    uint64_t eventCount = 0, triggerCount = 0;
    uint16_t width = 0, height = 0;
    std::string writer;
    // The smallest and largest time that sequential reading spans; none
    // when there is nothing to read.
    bool hasSpan = false;
    uint64_t spanLo = 0, spanHi = 0;
    // Whether the calls count against the process-wide fault table
    // (consultReaderFault).
    bool consultFaults = true;
};

class BlockReader : public EvFileReader {
public:
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // The smallest and largest time sequential reading spans; false when
    // the reader holds nothing.
    bool span(uint64_t& lo, uint64_t& hi) const;
    // The index of the event blocks, as reads so far left it (a block found
    // damaged counts what it gave).
    const BlockTable& eventBlocks() const { return events_; }
    // The trigger pulses with lo <= t <= hi, without reading events and
    // without calling the trigger callbacks, appended to out.
    void pulsesIn(uint64_t lo, uint64_t hi, std::vector<EventTriggerIn>& out);

    bool isOpen() const final;
    bool getStartTimestamp(uint64_t& t) const final;
    bool getEndTimestamp(uint64_t& t) const final;
    bool getEventCount(uint64_t& count) const final;
    std::string getWriter() const final;
    bool atEnd() const final;
    bool seek(uint64_t t) final;
    uint64_t currentTimestamp() const final;
    uint64_t getTriggerCount() const final;
    EventBuffer readNext(uint64_t durationUs) final;
    EventBuffer readWindow(uint64_t fromUs, uint64_t durationUs) final;
    uint32_t addTriggerInCallback(TriggerInCallback callback) final;
    bool removeTriggerInCallback(uint32_t id) final;
    uint16_t getWidth() const final;
    uint16_t getHeight() const final;

protected:
    BlockReader() = default;
    // Called once by the format's constructor. pool, when not null, decodes
    // the blocks of a read side by side (decodeEvents must then be safe for
    // different slots at once); null decodes them one by one on the calling
    // thread.
    void setUp(ReaderInfo facts, BlockTable events, BlockTable triggers, DecodePool* pool);

    // Decodes a block of the event table: block.records events into out, in
    // file order, and returns their number. slot numbers the caller's
    // scratch (below the pool's threads; 0 without a pool). stream: the
    // result is large, and may bypass the caches as it is written. Throws
    // std::runtime_error when the block does not decode. A format that
    // checks its blocks only when first read returns 0 for a block found
    // damaged then (whatever it wrote to out is dropped), and 0 again at
    // every later read of it: the reader leaves the block out of its results
    // and its event count from then on.
    virtual size_t decodeEvents(const BlockSpan& block, Event2D* out, unsigned slot, bool stream) = 0;
    // The pulses of a block of the trigger table, in file order, into out
    // (emptied first). Called on the reading thread only. Throws as above;
    // fewer than block.records pulses (none for a block found damaged) are
    // taken as for events.
    virtual void decodeTriggers(const BlockSpan& block, std::vector<EventTriggerIn>& out) = 0;

private:
    struct KeptBlock;
    struct KeptPulses;
    struct DecodeTask;

    FaultAction consult(const char* operation) const;
    EventBuffer emptyBuffer();
    EventBuffer recycledBuffer();
    EventBuffer readRange(uint64_t lo, uint64_t hi);
    void decodeTasks(Event2D* dst, bool stream);
    size_t compactShortTasks(Event2D* dst, size_t k);
    void eventsLost(size_t i, size_t got);
    void triggersLost(size_t i, size_t got);
    const KeptBlock* findKept(size_t i) const;
    const KeptBlock& keptBlock(size_t i);
    size_t decodeKept(KeptBlock& kept, const BlockSpan& block, unsigned slot);
    const std::vector<EventTriggerIn>& keptPulses(size_t i);
    void collectTriggers(uint64_t lo, uint64_t hi);

    ReaderInfo info_;
    BlockTable events_;
    BlockTable triggers_;
    DecodePool* pool_ = nullptr;
    uint64_t position_ = 0;
    uint64_t endPosition_ = 0;
    bool reachesMaxTime_ = false;

    // A decoded event block kept for the next read: consecutive windows
    // share their edge blocks.
    struct KeptBlock {
        std::vector<Event2D> events;
        size_t index = ~size_t(0);
        bool ordered = false;  // times never decrease: a window is one stretch
        uint64_t lastUse = 0;

        // Copies the events with lo <= t <= hi to out (when not null), in
        // order; returns their number. out has room for one event more.
        size_t copyRange(uint64_t lo, uint64_t hi, Event2D* out) const;
    };
    // A decoded trigger block kept likewise: short sequential reads meet
    // the same one again and again.
    struct KeptPulses {
        std::vector<EventTriggerIn> pulses;
        size_t index = ~size_t(0);
        uint64_t lastUse = 0;
    };
    struct DecodeTask {
        size_t block;
        size_t at;        // in the result
        KeptBlock* into;  // or into this kept block, whole
        size_t got;       // events the decode gave
    };
    static constexpr size_t kKeptBlocks = 2;
    KeptBlock kept_[kKeptBlocks];
    KeptPulses keptPulses_[kKeptBlocks];
    uint64_t useClock_ = 0;
    EventBuffer spare_;
    std::vector<DecodeTask> tasks_;
    std::vector<EventTriggerIn> pending_;
    TriggerCallbacks triggerCallbacks_;
};

}  // namespace brevoxa::format
