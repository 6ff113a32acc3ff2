// The readers' front end over a format made here, whose blocks are vectors
// in memory: windows and sequential reads against a brute-force filter of
// the same records, with time-ordered and overlapping blocks, with and
// without a decode pool; the kept blocks; decode failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/block_reader.h"

using namespace brevoxa;
using namespace brevoxa::format;

namespace {

constexpr uint64_t kMaxTime = ~uint64_t(0);

class MemoryFormat final : public BlockReader {
public:
    MemoryFormat(std::vector<std::vector<Event2D>> blocks, std::vector<std::vector<EventTriggerIn>> pulses,
                 DecodePool* pool)
        : blocks_(std::move(blocks)), pulses_(std::move(pulses)) {
        ReaderInfo info;
        info.writer = "memory";
        info.width = info.height = 64;
        info.consultFaults = false;
        BlockTable events, triggers;
        auto take = [&](BlockTable& table, const auto& lists, uint64_t& count) {
            for (size_t i = 0; i < lists.size(); ++i) {
                if (lists[i].empty()) continue;
                uint64_t lo = kMaxTime, hi = 0;
                for (const auto& r : lists[i]) {
                    lo = std::min<uint64_t>(lo, r.t);
                    hi = std::max<uint64_t>(hi, r.t);
                }
                table.add(BlockSpan{lo, hi, lists[i].size(), i});
                count += lists[i].size();
                info.spanLo = info.hasSpan ? std::min(info.spanLo, lo) : lo;
                info.spanHi = std::max(info.spanHi, hi);
                info.hasSpan = true;
            }
            table.finish();
        };
        take(events, blocks_, info.eventCount);
        take(triggers, pulses_, info.triggerCount);
        setUp(info, std::move(events), std::move(triggers), pool);
    }

    std::set<size_t> failing;             // event blocks whose decode throws
    std::set<size_t> skipped;             // event blocks found damaged: decode gives none
    std::set<size_t> skippedPulses;       // trigger blocks likewise
    std::atomic<size_t> eventDecodes{0};  // from the pool's threads too
    size_t triggerDecodes = 0;

private:
    size_t decodeEvents(const BlockSpan& block, Event2D* out, unsigned, bool) override {
        if (failing.count(block.ref)) throw std::runtime_error("block " + std::to_string(block.ref));
        ++eventDecodes;
        if (skipped.count(block.ref)) return 0;
        std::copy(blocks_[block.ref].begin(), blocks_[block.ref].end(), out);
        return blocks_[block.ref].size();
    }
    void decodeTriggers(const BlockSpan& block, std::vector<EventTriggerIn>& out) override {
        if (skippedPulses.count(block.ref)) {
            out.clear();
            return;
        }
        out = pulses_[block.ref];
        ++triggerDecodes;
    }

    std::vector<std::vector<Event2D>> blocks_;
    std::vector<std::vector<EventTriggerIn>> pulses_;
};

struct Recording {
    std::vector<std::vector<Event2D>> blocks;
    std::vector<std::vector<EventTriggerIn>> pulses;
};

// 60 blocks of up to 400 events (some empty), a third with pulses inside
// the block's stretch of time; in overlapping blocks times wander back and
// forth around a rising base.
Recording makeRecording(bool ordered, uint32_t seed) {
    std::mt19937 rng(seed);
    Recording r;
    uint64_t base = 1000;
    for (int b = 0; b < 60; ++b) {
        const uint64_t start = base;
        std::vector<Event2D> block(rng() % 5 == 0 ? 0 : rng() % 400 + 1);
        for (Event2D& e : block) {
            base += rng() % 3;
            const uint64_t t = ordered ? base : base + rng() % 500 - std::min<uint64_t>(base, 250);
            e = Event2D{t, uint16_t(rng() % 64), uint16_t(rng() % 64), uint8_t(rng() & 1)};
        }
        r.blocks.push_back(std::move(block));
        std::vector<EventTriggerIn> pulses(rng() % 3 == 0 ? rng() % 5 + 1 : 0);
        for (EventTriggerIn& p : pulses) p = EventTriggerIn{int16_t(rng() & 1), start + rng() % (base - start + 1), 0};
        if (ordered)
            std::sort(pulses.begin(), pulses.end(),
                      [](const EventTriggerIn& a, const EventTriggerIn& b) { return a.t < b.t; });
        r.pulses.push_back(std::move(pulses));
    }
    return r;
}

// What a read of [lo, hi] holds: the records in it, in file order.
template <typename T>
std::vector<T> filter(const std::vector<std::vector<T>>& lists, uint64_t lo, uint64_t hi) {
    std::vector<T> out;
    for (const auto& list : lists)
        for (const T& r : list)
            if (r.t >= lo && r.t <= hi) out.push_back(r);
    return out;
}

bool same(const std::vector<Event2D>& a, const std::vector<Event2D>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Event2D& x, const Event2D& y) {
        return x.t == y.t && x.x == y.x && x.y == y.y && x.p == y.p;
    });
}

struct Case {
    bool ordered;
    unsigned poolThreads;  // 0: no pool
};
constexpr Case kCases[] = {{true, 0}, {false, 0}, {true, 4}, {false, 4}};

TEST(BlockReader, WindowsAndSequentialReadsMatchBruteForce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "ordered " << c.ordered << ", pool " << c.poolThreads);
        const Recording rec = makeRecording(c.ordered, 5);
        DecodePool pool(c.poolThreads ? c.poolThreads : 1);
        MemoryFormat reader(rec.blocks, rec.pulses, c.poolThreads ? &pool : nullptr);
        uint64_t lo = 0, hi = 0;
        ASSERT_TRUE(reader.span(lo, hi));

        std::mt19937 rng(9);
        for (int k = 0; k < 300; ++k) {
            const uint64_t from = lo - 50 + rng() % (hi - lo + 100);
            const uint64_t length = k % 4 == 0 ? rng() % 5 + 1 : rng() % 3000 + 1;
            ASSERT_TRUE(same(*reader.readWindow(from, length), filter(rec.blocks, from, from + length - 1)))
                << from << " " << length;
        }
        EXPECT_TRUE(same(*reader.readWindow(0, kMaxTime), filter(rec.blocks, 0, kMaxTime)));

        for (uint64_t step : {uint64_t(1), uint64_t(97), uint64_t(5000)}) {
            std::vector<EventTriggerIn> pulses;
            const uint32_t id = reader.addTriggerInCallback([&](const EventTriggerIn& t) { pulses.push_back(t); });
            reader.seek(lo);
            std::vector<Event2D> got, expected;
            std::vector<EventTriggerIn> expectedPulses;
            for (uint64_t at = lo; !reader.atEnd(); at += step) {
                ASSERT_EQ(reader.currentTimestamp(), at);
                auto events = reader.readNext(step);
                got.insert(got.end(), events->begin(), events->end());
                const uint64_t last = std::min(at + step - 1, hi);
                for (const Event2D& e : filter(rec.blocks, at, last)) expected.push_back(e);
                for (const EventTriggerIn& p : filter(rec.pulses, at, last)) expectedPulses.push_back(p);
            }
            reader.removeTriggerInCallback(id);
            ASSERT_FALSE(expectedPulses.empty());
            EXPECT_TRUE(same(got, expected)) << step;
            ASSERT_EQ(pulses.size(), expectedPulses.size()) << step;
            for (size_t i = 0; i < pulses.size(); ++i) EXPECT_EQ(pulses[i].t, expectedPulses[i].t) << step;
        }
    }
}

// Short sequential reads meet the same blocks again and again: each block,
// of events and of pulses, is decoded once in a scan.
TEST(BlockReader, ShortReadsDecodeEachBlockOnce) {
    for (const Case& c : kCases) {
        if (!c.ordered) continue;  // overlapping blocks are met out of turn
        SCOPED_TRACE(testing::Message() << "pool " << c.poolThreads);
        const Recording rec = makeRecording(true, 6);
        DecodePool pool(c.poolThreads ? c.poolThreads : 1);
        MemoryFormat reader(rec.blocks, rec.pulses, c.poolThreads ? &pool : nullptr);
        const uint32_t id = reader.addTriggerInCallback([](const EventTriggerIn&) {});
        while (!reader.atEnd()) reader.readNext(1);
        reader.removeTriggerInCallback(id);
        size_t eventBlocks = 0, pulseBlocks = 0;
        for (const auto& b : rec.blocks) eventBlocks += !b.empty();
        for (const auto& p : rec.pulses) pulseBlocks += !p.empty();
        EXPECT_EQ(reader.eventDecodes, eventBlocks);
        EXPECT_EQ(reader.triggerDecodes, pulseBlocks);
    }
}

// A read over failing blocks throws the failure of the first of them in file
// order, as decoding them one by one would; the position stays and no
// callback runs. The other blocks read as before.
TEST(BlockReader, AFailingBlockFailsTheReadAndNothingElse) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "ordered " << c.ordered << ", pool " << c.poolThreads);
        Recording rec = makeRecording(c.ordered, 7);
        rec.blocks[20].assign(50, Event2D{});
        rec.blocks[33].assign(50, Event2D{});
        for (size_t i : {size_t(20), size_t(33)})
            for (Event2D& e : rec.blocks[i]) e.t = 100 + i;  // early: the failing blocks are met by every read
        DecodePool pool(c.poolThreads ? c.poolThreads : 1);
        MemoryFormat reader(rec.blocks, rec.pulses, c.poolThreads ? &pool : nullptr);
        reader.failing = {20, 33};
        uint64_t lo = 0, hi = 0;
        ASSERT_TRUE(reader.span(lo, hi));
        bool called = false;
        reader.addTriggerInCallback([&](const EventTriggerIn&) { called = true; });
        for (int read = 0; read < 2; ++read) {
            try {
                if (read == 0)
                    reader.readWindow(0, kMaxTime);
                else
                    reader.readNext(kMaxTime);
                ADD_FAILURE() << "read over a failing block";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "block 20");
            }
        }
        EXPECT_EQ(reader.currentTimestamp(), lo);
        EXPECT_FALSE(called);
        EXPECT_TRUE(same(*reader.readWindow(1000, 2000), filter(rec.blocks, 1000, 2999)));
    }
}

// Blocks a format finds damaged when it reads them give no records: every
// read leaves them out, its other events closed up in file order, whether
// the block is inside a read, at its edge, decoded on the pool or kept, and
// the counts drop by their records once they are met.
TEST(BlockReader, BlocksFoundDamagedWhenReadAreLeftOut) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "ordered " << c.ordered << ", pool " << c.poolThreads);
        Recording rec = makeRecording(c.ordered, 8);
        const std::set<size_t> lost = {0, 3, 17, 18, 19, 40, 59};
        std::set<size_t> lostPulses;
        for (size_t i = 0; i < rec.pulses.size(); ++i)
            if (!rec.pulses[i].empty() && lostPulses.size() < 3) lostPulses.insert(i);
        Recording truth = rec;
        for (size_t i : lost) truth.blocks[i].clear();
        for (size_t i : lostPulses) truth.pulses[i].clear();
        uint64_t truthEvents = 0, truthPulses = 0;
        for (const auto& b : truth.blocks) truthEvents += b.size();
        for (const auto& p : truth.pulses) truthPulses += p.size();

        DecodePool pool(c.poolThreads ? c.poolThreads : 1);
        MemoryFormat reader(rec.blocks, rec.pulses, c.poolThreads ? &pool : nullptr);
        reader.skipped = lost;
        reader.skippedPulses = lostPulses;
        uint64_t lo = 0, hi = 0;
        ASSERT_TRUE(reader.span(lo, hi));
        for (uint64_t step : {uint64_t(7), uint64_t(350), uint64_t(20000)}) {
            std::vector<EventTriggerIn> pulses;
            const uint32_t id = reader.addTriggerInCallback([&](const EventTriggerIn& t) { pulses.push_back(t); });
            reader.seek(lo);
            std::vector<Event2D> got, expected;
            for (uint64_t at = lo; !reader.atEnd(); at += step) {
                auto events = reader.readNext(step);
                got.insert(got.end(), events->begin(), events->end());
                for (const Event2D& e : filter(truth.blocks, at, std::min(at + step - 1, hi))) expected.push_back(e);
            }
            reader.removeTriggerInCallback(id);
            EXPECT_TRUE(same(got, expected)) << step;
            EXPECT_EQ(pulses.size(), truthPulses) << step;
            uint64_t count = 0;
            reader.getEventCount(count);
            EXPECT_EQ(count, truthEvents);
            EXPECT_EQ(reader.getTriggerCount(), truthPulses);
        }
        std::mt19937 rng(10);
        for (int k = 0; k < 300; ++k) {
            const uint64_t from = lo - 50 + rng() % (hi - lo + 100);
            const uint64_t length = k % 4 == 0 ? rng() % 5 + 1 : rng() % 3000 + 1;
            ASSERT_TRUE(same(*reader.readWindow(from, length), filter(truth.blocks, from, from + length - 1)))
                << from << " " << length;
        }
        EXPECT_TRUE(same(*reader.readWindow(0, kMaxTime), filter(truth.blocks, 0, kMaxTime)));
    }
}

// The first read that meets a damaged block already leaves it out, and so
// does a whole-file window read first.
TEST(BlockReader, TheFirstReadOverADamagedBlockLeavesItOut) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "ordered " << c.ordered << ", pool " << c.poolThreads);
        const Recording rec = makeRecording(c.ordered, 9);
        Recording truth = rec;
        for (size_t i : {size_t(5), size_t(6), size_t(30)}) truth.blocks[i].clear();
        DecodePool pool(c.poolThreads ? c.poolThreads : 1);
        MemoryFormat reader(rec.blocks, rec.pulses, c.poolThreads ? &pool : nullptr);
        reader.skipped = {5, 6, 30};
        EXPECT_TRUE(same(*reader.readWindow(0, kMaxTime), filter(truth.blocks, 0, kMaxTime)));
        uint64_t count = 0;
        reader.getEventCount(count);
        EXPECT_EQ(count, filter(truth.blocks, 0, kMaxTime).size());
    }
}

}  // namespace
