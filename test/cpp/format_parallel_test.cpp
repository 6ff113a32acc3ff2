// Reads and opens with the blocks decoded and checked on several threads
// give exactly what one thread gives: the same events for sequential,
// random and backward reads, the same trigger callbacks in the same order,
// the same damaged blocks skipped, the same failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <tuple>

#include "format/own/format_index.h"
#include "format/own/format_reader.h"
#include "format/own/format_writer.h"
#include "format_test_util.h"

using namespace format_test;
using namespace brevoxa::format;
using brevoxa::EvFileReader;

namespace {

constexpr unsigned kMany = 8;  // more threads than a small machine has: they still interleave
constexpr uint32_t kPerBlock = 300;

// Dense events, one time step of 0 to 2 us: a read of a few thousand us
// spans tens of blocks.
std::vector<Event2D> denseStream(std::mt19937_64& rng, size_t n, uint64_t t0) {
    std::vector<Event2D> out(n);
    uint64_t t = t0;
    for (Event2D& e : out) {
        t += rng() % 3;
        e = Event2D{t, uint16_t(rng() % 1280), uint16_t(rng() % 720), uint8_t(rng() & 1)};
    }
    return out;
}

struct Case {
    const char* name;
    bool footer;
    bool outOfOrder;  // two streams written alternately: blocks overlap in time
    size_t damaged;   // payload bytes flipped in this many blocks
};

const Case kCases[] = {
    {"ordered_with_footer", true, false, 0},       {"ordered_walked", false, false, 0},
    {"blocks_overlapping_in_time", true, true, 0}, {"damaged_blocks_with_footer", true, false, 5},
    {"damaged_blocks_walked", false, true, 5},
};

struct File {
    std::string path;
    std::vector<Event2D> events;  // as written, in time order (damaged blocks included)
};

File makeFile(const TempDir& dir, const Case& c, std::mt19937_64& rng) {
    File f;
    f.path = dir.file(std::string(c.name) + ".brec");
    std::vector<Event2D> a = denseStream(rng, 60000, 1000), b;
    if (c.outOfOrder) b = denseStream(rng, 30000, 1000);
    {
        FormatFileWriter w(f.path, 1280, 720, "parallel", {}, {}, kPerBlock);
        for (size_t i = 0; i < a.size(); i += kPerBlock) {
            w.addEvents(a.data() + i, std::min<size_t>(kPerBlock, a.size() - i));
            if (i / kPerBlock % 10 == 3) w.addTrigger({int16_t(i & 1), a[i].t, int16_t(i / kPerBlock)});
            if (i / 2 < b.size()) {
                w.flush();
                w.addEvents(b.data() + i / 2, std::min<size_t>(kPerBlock / 2, b.size() - i / 2));
                w.flush();
            }
        }
        w.finish(c.footer);
    }
    f.events = a;
    f.events.insert(f.events.end(), b.begin(), b.end());
    std::stable_sort(f.events.begin(), f.events.end(), [](const Event2D& x, const Event2D& y) { return x.t < y.t; });
    if (c.damaged) {
        std::vector<uint8_t> bytes = readBytes(f.path);
        const size_t header = kFileHeaderFixedSize + getU32(bytes.data() + 20) + 4;
        std::vector<uint64_t> blocks;
        for (uint64_t at = header; bytes.size() - at >= kBlockHeaderSize;) {
            BlockHeader h;
            if (checkBlockHeader(bytes.data() + at, h) == BlockCheck::Unframed) break;
            if (h.kind == kEventBlock) blocks.push_back(at);
            at += kBlockHeaderSize + h.payloadLength;
        }
        for (size_t k = 0; k < c.damaged; ++k) {
            const uint64_t at = blocks[(k * 37 + 11) % blocks.size()];
            bytes[at + kBlockHeaderSize + rng() % getU32(bytes.data() + at + 8)] ^= 0x10;
        }
        writeBytes(f.path, bytes, bytes.size());
    }
    return f;
}

std::unique_ptr<EvFileReader> openWith(const std::string& path, unsigned threads) {
    std::string error;
    auto reader = openRecordingReader(openFileSource(path, error), error, {}, nullptr, threads);
    EXPECT_TRUE(reader) << error;
    return reader;
}

std::vector<Event2D> events(const brevoxa::EventBuffer& b) { return b ? *b : std::vector<Event2D>{}; }

using Trigger = std::tuple<uint64_t, int16_t, int16_t>;

// One reader per thread count, driven through the same calls.
struct Pair {
    std::unique_ptr<EvFileReader> one, many;
    std::vector<Trigger> triggersOne, triggersMany;

    explicit Pair(const std::string& path) : one(openWith(path, 1)), many(openWith(path, kMany)) {
        one->addTriggerInCallback([this](const EventTriggerIn& t) { triggersOne.emplace_back(t.t, t.p, t.id); });
        many->addTriggerInCallback([this](const EventTriggerIn& t) { triggersMany.emplace_back(t.t, t.p, t.id); });
    }
    // Both readers' next step, compared; returns the events.
    std::vector<Event2D> next(uint64_t duration) {
        const std::vector<Event2D> a = events(one->readNext(duration));
        const std::vector<Event2D> b = events(many->readNext(duration));
        EXPECT_TRUE(sameEvents(a, b)) << "readNext(" << duration << ") at " << one->currentTimestamp();
        EXPECT_EQ(one->currentTimestamp(), many->currentTimestamp());
        EXPECT_EQ(one->atEnd(), many->atEnd());
        EXPECT_EQ(triggersOne, triggersMany);
        return a;
    }
    std::vector<Event2D> window(uint64_t from, uint64_t duration) {
        const std::vector<Event2D> a = events(one->readWindow(from, duration));
        const std::vector<Event2D> b = events(many->readWindow(from, duration));
        EXPECT_TRUE(sameEvents(a, b)) << "readWindow(" << from << ", " << duration << ")";
        return a;
    }
    // Every block read once by both (so checked: a change from now on is a
    // change under an open reader).
    void readAll() {
        one->readWindow(0, ~uint64_t(0));
        many->readWindow(0, ~uint64_t(0));
    }
    void seek(uint64_t t) {
        one->seek(t);
        many->seek(t);
    }
};

TEST(FormatParallel, OpenFindsTheSameBlocksWithOneThreadOrMany) {
    TempDir dir;
    std::mt19937_64 rng(21);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const File f = makeFile(dir, c, rng);
        std::string error;
        RecordingIndex one, many;
        ASSERT_TRUE(one.open(openFileSource(f.path, error), error, 1)) << error;
        ASSERT_TRUE(many.open(openFileSource(f.path, error), error, kMany)) << error;
        EXPECT_EQ(one.footerUsed(), c.footer);
        EXPECT_EQ(many.footerUsed(), c.footer);
        EXPECT_EQ(one.notes(), many.notes());
        ASSERT_EQ(one.damaged().size(), c.damaged);
        ASSERT_EQ(many.damaged().size(), c.damaged);
        for (size_t i = 0; i < c.damaged; ++i) {
            EXPECT_EQ(one.damaged()[i].offset, many.damaged()[i].offset);
            EXPECT_STREQ(one.damaged()[i].reason, many.damaged()[i].reason);
        }
        for (const BlockList* list : {&one.events(), &one.triggers()}) {
            const BlockList& other = list == &one.events() ? many.events() : many.triggers();
            ASSERT_EQ(list->entries().size(), other.entries().size());
            for (size_t i = 0; i < list->entries().size(); ++i)
                EXPECT_EQ(list->entries()[i].offset, other.entries()[i].offset);
        }
    }
}

TEST(FormatParallel, ReadsAreTheSameWithOneThreadOrMany) {
    TempDir dir;
    std::mt19937_64 rng(22);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const File f = makeFile(dir, c, rng);
        Pair r(f.path);
        uint64_t count = 0;
        r.one->getEventCount(count);
        if (!c.damaged) {
            ASSERT_EQ(count, f.events.size());
        }

        // Sequential reads: runs of equal steps, then steps
        // that change each time, from a few blocks to most of the file.
        std::vector<Event2D> all;
        const uint64_t steps[] = {700, 4000, 9000, 33333};
        for (size_t s = 0; !r.one->atEnd(); ++s) {
            const std::vector<Event2D> got = r.next(s < 12 ? 2500 : steps[s % 4]);
            all.insert(all.end(), got.begin(), got.end());
        }
        // Damaged blocks listed by the footer are found as they are read:
        // the count is that of what the reads gave from then on.
        if (c.damaged) {
            r.one->getEventCount(count);
            uint64_t countMany = 0;
            r.many->getEventCount(countMany);
            EXPECT_EQ(count, countMany);
        }
        EXPECT_EQ(all.size(), count);
        const bool truthKnown = !c.damaged && !c.outOfOrder;
        if (truthKnown) {
            EXPECT_TRUE(sameEvents(all, f.events));
        }
        EXPECT_FALSE(r.triggersOne.empty());

        // Random windows after the sequential reads, then back to earlier
        // times and reading on from there.
        const uint64_t last = f.events.back().t;
        for (int i = 0; i < 40; ++i) {
            const uint64_t from = rng() % last, duration = 1 + rng() % 20000;
            const std::vector<Event2D> got = r.window(from, duration);
            if (truthKnown) {
                EXPECT_TRUE(sameEvents(got, filterWindow(f.events, from, from + duration)));
            }
            if (i % 8 == 7) {
                // Equal steps from an earlier time, broken by a window or a
                // seek.
                r.seek(rng() % last);
                const uint64_t step = 1 + rng() % 15000;
                for (int k = 0; k < 6; ++k) {
                    r.next(step);
                    if (k == 3) r.window(rng() % last, 1 + rng() % 9000);
                    if (k == 4) r.seek(r.one->currentTimestamp() - std::min<uint64_t>(r.one->currentTimestamp(), 10));
                }
            }
        }
        // The whole file as one window.
        EXPECT_EQ(r.window(0, last + 1).size(), count);
    }
}

// A block changed after it was read, met in a sequential read, fails the
// read it belongs to, not an earlier one, with the same message as with one
// thread.
TEST(FormatParallel, ChangedBlockFailsItsOwnStep) {
    TempDir dir;
    std::mt19937_64 rng(24);
    const File f = makeFile(dir, kCases[0], rng);
    Pair r(f.path);
    r.readAll();
    r.seek(0);
    std::vector<uint8_t> bytes = readBytes(f.path);
    const size_t header = kFileHeaderFixedSize + getU32(bytes.data() + 20) + 4;
    uint64_t at = header;
    BlockHeader changed;
    for (int n = 0; n <= 120;) {
        ASSERT_NE(checkBlockHeader(bytes.data() + at, changed), BlockCheck::Unframed);
        if (changed.kind == kEventBlock && n++ == 120) break;
        at += kBlockHeaderSize + changed.payloadLength;
    }
    bytes[at + 20] ^= 1;
    writeBytes(f.path, bytes, bytes.size());
    const uint64_t step = 3000;
    std::string messages[2];
    uint64_t failedAt[2] = {0, 0};
    int n = 0;
    for (EvFileReader* reader : {r.one.get(), r.many.get()}) {
        try {
            while (!reader->atEnd()) reader->readNext(step);
            ADD_FAILURE() << "a changed block read";
        } catch (const std::runtime_error& e) {
            messages[n] = e.what();
            failedAt[n] = reader->currentTimestamp();
        }
        ++n;
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_NE(messages[0].find("offset " + std::to_string(at) + " "), std::string::npos) << messages[0];
    EXPECT_EQ(failedAt[0], failedAt[1]);
    EXPECT_LE(failedAt[0], changed.tMax);
    EXPECT_GT(failedAt[0] + step, changed.tMin);
}

// A block that changes on disk after it was read fails the next read; with
// several threads the failure reported is that of the first such block in
// file order, as with one, and the reader stays usable.
TEST(FormatParallel, BlocksChangedAfterOpenFailTheSameWay) {
    TempDir dir;
    std::mt19937_64 rng(23);
    const File f = makeFile(dir, kCases[0], rng);
    Pair r(f.path);
    r.readAll();
    std::vector<uint8_t> bytes = readBytes(f.path);
    const size_t header = kFileHeaderFixedSize + getU32(bytes.data() + 20) + 4;
    std::vector<std::pair<uint64_t, BlockHeader>> blocks;
    for (uint64_t at = header; blocks.size() < 60;) {
        BlockHeader h;
        ASSERT_NE(checkBlockHeader(bytes.data() + at, h), BlockCheck::Unframed);
        if (h.kind == kEventBlock) blocks.emplace_back(at, h);
        at += kBlockHeaderSize + h.payloadLength;
    }
    // Blocks 30 and 50 (both inside the window read below) change.
    for (size_t k : {size_t(30), size_t(50)}) bytes[blocks[k].first + 20] ^= 1;
    writeBytes(f.path, bytes, bytes.size());
    const uint64_t from = blocks[20].second.tMax + 1, duration = blocks[55].second.tMin - from;
    std::string messages[2];
    int n = 0;
    for (EvFileReader* reader : {r.one.get(), r.many.get()}) {
        try {
            reader->readWindow(from, duration);
            ADD_FAILURE() << "a changed block read";
        } catch (const std::runtime_error& e) {
            messages[n] = e.what();
        }
        ++n;
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_NE(messages[0].find("offset " + std::to_string(blocks[30].first) + " "), std::string::npos) << messages[0];
    // Blocks not changed still read, the same from both.
    const uint64_t early = blocks[1].second.tMin, span = blocks[25].second.tMax - early;
    EXPECT_TRUE(sameEvents(r.window(early, span), filterWindow(f.events, early, early + span)));
}

}  // namespace
