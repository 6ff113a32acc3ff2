// The event block decoder's fast paths against its record-by-record form,
// and windows over recordings whose blocks are not in time order.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "format/own/format_codec.h"
#include "format/own/format_writer.h"
#include "format_test_util.h"

using namespace format_test;
using namespace brevoxa::format;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Block {
    BlockHeader header;
    std::vector<uint8_t> payload;  // with the decoder's slack
};

Block encode(const std::vector<Event2D>& events) {
    std::vector<uint8_t> bytes(maxBlockBytes(events.size()));
    Block b;
    size_t n = encodeEventBlock(events.data(), events.size(), bytes.data(), &b.header);
    b.payload.assign(bytes.begin() + kBlockHeaderSize, bytes.begin() + n);
    b.payload.resize(b.payload.size() + kPayloadSlack, 0);
    return b;
}

// Every decoder entry on the same bytes: the fast paths (keep everything,
// with cached or streamed stores)
// must agree with the filtering loop, which decodes one record at a time.
// Returns the filtering loop's result.
int64_t decodeAllWays(const Block& b, std::vector<Event2D>& out) {
    const uint32_t n = b.header.recordCount;
    std::vector<Event2D> fast(n + 1), streamed(n + 1), portable(n + 1), filtered(n + 1);
    const int64_t kFast = decodeEvents(b.header, b.payload.data(), 0, kMax, fast.data());
    const int64_t kStreamed = decodeEventsStreaming(b.header, b.payload.data(), streamed.data());
    const int64_t kPortable = decodeEventsPortable(b.header, b.payload.data(), 0, kMax, portable.data());
    // lo = 1 selects the filtering loop; the streams here have no time 0.
    const int64_t kFiltered = decodeEvents(b.header, b.payload.data(), 1, kMax, filtered.data());
    EXPECT_EQ(kFast, kFiltered);
    EXPECT_EQ(kStreamed, kFiltered);
    EXPECT_EQ(kPortable, kFiltered);
    if (kFiltered < 0) return kFiltered;
    fast.resize(size_t(kFast));
    streamed.resize(size_t(kStreamed));
    portable.resize(size_t(kPortable));
    filtered.resize(size_t(kFiltered));
    EXPECT_TRUE(sameEvents(fast, filtered));
    EXPECT_TRUE(sameEvents(streamed, filtered));
    EXPECT_TRUE(sameEvents(portable, filtered));
    out = filtered;
    return kFiltered;
}

struct StepCase {
    const char* name;
    size_t count;
    // The step before record i (the first record's step is always 0).
    int64_t (*step)(size_t i, std::mt19937_64& rng);
};

const StepCase kStepCases[] = {
    {"one_record", 1, [](size_t, std::mt19937_64&) { return int64_t(0); }},
    {"short_steps", 1000, [](size_t, std::mt19937_64& rng) { return int64_t(rng() % 3); }},
    // A varint step at each position of a run of eight, in turn.
    {"varint_every_9th", 999, [](size_t i, std::mt19937_64&) { return int64_t(i % 9 == 0 ? 5 : 0); }},
    {"varint_every_7th", 1001, [](size_t i, std::mt19937_64&) { return int64_t(i % 7 == 0 ? 100 : 1); }},
    {"varint_every_record", 77, [](size_t, std::mt19937_64& rng) { return int64_t(3 + rng() % 60); }},
    {"long_varints", 500,
     [](size_t, std::mt19937_64& rng) { return rng() % 4 == 0 ? int64_t(rng() >> (20 + rng() % 40)) : int64_t(0); }},
    {"steps_back", 600,
     [](size_t, std::mt19937_64& rng) { return rng() % 5 == 0 ? -int64_t(rng() % 3000) : int64_t(rng() % 4); }},
    {"full_block", kMaxRecordsPerBlock,
     [](size_t, std::mt19937_64& rng) { return rng() % 40 == 0 ? int64_t(3 + rng() % 200) : int64_t(0); }},
};

std::vector<Event2D> stepped(const StepCase& c, std::mt19937_64& rng) {
    std::vector<Event2D> out(c.count);
    uint64_t t = uint64_t(1) << 50;
    for (size_t i = 0; i < c.count; ++i) {
        if (i > 0) t += uint64_t(c.step(i, rng));
        out[i] = Event2D{t, uint16_t(rng() % 2048), uint16_t(rng() % 1024), uint8_t(rng() % 2)};
    }
    return out;
}

TEST(FormatDecode, FastPathsGiveTheRecordsAsWritten) {
    for (const StepCase& c : kStepCases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.count);
        const std::vector<Event2D> events = stepped(c, rng);
        Block b = encode(events);
        ASSERT_EQ(b.header.encoding, kCompactEvents);
        std::vector<Event2D> got;
        ASSERT_EQ(decodeAllWays(b, got), int64_t(events.size()));
        EXPECT_TRUE(sameEvents(got, events));
    }
}

TEST(FormatDecode, FastPathsRefuseWhatTheRecordLoopRefuses) {
    std::mt19937_64 rng(3);
    for (const StepCase& c : kStepCases) {
        SCOPED_TRACE(c.name);
        const Block good = encode(stepped(c, rng));
        const size_t length = good.header.payloadLength;
        for (int trial = 0; trial < 200; ++trial) {
            Block b = good;
            switch (trial % 5) {
                case 0:  // a byte changed (varint flags and steps among them)
                    b.payload[rng() % length] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:  // a shorter or longer payload than the records take
                    b.header.payloadLength = uint32_t(std::max<int64_t>(1, int64_t(length) - 1 - int64_t(rng() % 12)));
                    if (rng() % 2) b.header.payloadLength = uint32_t(length + 1 + rng() % 7);
                    break;
                case 3:  // a time above the header's tMax, wherever the highest record lies
                    if (b.header.tMax > b.header.tMin) --b.header.tMax;
                    break;
                case 4:  // a time below the header's tMin
                    if (b.header.tMin < b.header.tMax) ++b.header.tMin;
                    break;
                default:  // more or fewer records than stored
                    b.header.recordCount = uint32_t(std::max<int64_t>(
                        1, int64_t(good.header.recordCount) + (rng() % 2 ? 1 : -1) * int64_t(1 + rng() % 9)));
                    break;
            }
            // Room for every length tried, zeroed past the payload as loadPayload does.
            b.payload.resize(length + 32, 0);
            std::fill(b.payload.begin() + std::min<size_t>(b.header.payloadLength, length), b.payload.end(), 0);
            std::vector<Event2D> got;
            decodeAllWays(b, got);
        }
    }
}

// Blocks that overlap in time, and disorder inside blocks: windows meet
// several partly covered blocks at once.
TEST(FormatDecode, WindowsOverBlocksOutOfTimeOrder) {
    TempDir dir;
    const std::string path = dir.file("disorder.bvx");
    std::mt19937_64 rng(17);
    std::vector<Event2D> events = randomStream(rng, 30000, 1000);
    // Swap neighbourhoods: some events move a few blocks away.
    for (size_t i = 0; i < events.size(); i += 1 + rng() % 50)
        std::swap(events[i], events[std::min(events.size() - 1, i + rng() % 2000)]);
    {
        FormatFileWriter writer(path, 1280, 720, "disorder", {}, {}, 500);
        writer.addEvents(events.data(), events.size());
        writer.finish(true);
    }
    std::vector<Event2D> sorted = events;
    std::sort(sorted.begin(), sorted.end(), [](const Event2D& a, const Event2D& b) { return a.t < b.t; });
    const uint64_t first = sorted.front().t, last = sorted.back().t;
    auto reader = brevoxa::EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    for (int i = 0; i < 400; ++i) {
        // Back to back, far apart, tiny and wide, as playback does.
        const uint64_t duration = i % 3 == 0 ? 1 + rng() % 20 : 1 + rng() % (uint64_t(1) << (rng() % 42));
        const uint64_t from = i % 2 ? first + rng() % (last - first) : first + (last - first) * uint64_t(i) / 400;
        auto got = reader->readWindow(from, duration);
        ASSERT_TRUE(sameEvents(*got, filterWindow(events, from, from + duration)))
            << "window " << from << " + " << duration << ": " << got->size() << " events";
    }
    // Sequential reading gives each stretch in file order; a result the
    // caller still holds is left alone by the next read.
    std::vector<Event2D> sequential, expected;
    reader->seek(first);
    std::shared_ptr<std::vector<Event2D>> held;
    std::vector<Event2D> heldCopy;
    while (!reader->atEnd()) {
        const uint64_t from = reader->currentTimestamp();
        auto batch = reader->readNext(1 + rng() % (uint64_t(1) << (rng() % 42)));  // log-uniform
        const uint64_t to = reader->currentTimestamp();
        if (held) {
            EXPECT_TRUE(sameEvents(*held, heldCopy));
        }
        held = rng() % 2 ? batch : nullptr;
        if (held) heldCopy = *held;
        sequential.insert(sequential.end(), batch->begin(), batch->end());
        const std::vector<Event2D> stretch = filterWindow(events, from, to);
        expected.insert(expected.end(), stretch.begin(), stretch.end());
    }
    EXPECT_EQ(sequential.size(), events.size());
    EXPECT_TRUE(sameEvents(sequential, expected));
}

// Events the compact form cannot hold, alone among compact ones: the block
// goes wide and reads back as written, through the writer as recordings do.
TEST(FormatDecode, EventsOutsideTheCompactFormReadBackExactly) {
    struct Case {
        const char* name;
        Event2D odd;
    };
    const std::vector<Case> cases = {
        {"row_1024", {0, 5, 1024, 1}}, {"row_65535", {0, 5, 65535, 0}},  {"column_2048", {0, 2048, 5, 1}},
        {"polarity_2", {0, 5, 5, 2}},  {"polarity_255", {0, 5, 5, 255}}, {"row_1023_column_2047", {0, 2047, 1023, 1}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Event2D> events;
        for (uint16_t i = 0; i < 100; ++i)
            events.push_back(Event2D{1000u + i, uint16_t(i), uint16_t(i), uint8_t(i & 1)});
        events[50].x = c.odd.x;
        events[50].y = c.odd.y;
        events[50].p = c.odd.p;
        const bool compactable = c.odd.x < 2048 && c.odd.y < 1024 && c.odd.p <= 1;
        EXPECT_EQ(encode(events).header.encoding, compactable ? kCompactEvents : kWideEvents);
        const std::string path = dir.file(std::string(c.name) + ".brec");
        {
            FormatFileWriter writer(path, 8192, 8192, "odd");
            writer.addEvents(events.data(), events.size());
            writer.finish(true);
        }
        auto reader = brevoxa::EvFileReader::createFileReader(path);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), events));
        EXPECT_TRUE(sameEvents(*reader->readWindow(1050, 1), {events[50]}));
    }
}

// Steps of any size, 2^62 and past it either way, in both encodings.
TEST(FormatDecode, TimeStepsOfAnySizeRoundTrip) {
    const uint64_t big = uint64_t(1) << 62;
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "compact");
        std::vector<Event2D> events;
        uint64_t t = 7;
        for (uint64_t step : {uint64_t(0), big, big - 1, big + 1, uint64_t(1) << 63, kMax, (uint64_t(1) << 63) - 1,
                              0 - big, uint64_t(3), 0 - (uint64_t(1) << 63)}) {
            t += step;
            events.push_back(Event2D{t, uint16_t(wide ? 4000 : 4), 3, 1});
        }
        Block b = encode(events);
        ASSERT_EQ(b.header.encoding, wide ? kWideEvents : kCompactEvents);
        std::vector<Event2D> got;
        ASSERT_EQ(decodeAllWays(b, got), int64_t(events.size()));
        EXPECT_TRUE(sameEvents(got, events));
    }
}

TEST(FormatChecksum, KnownAnswerOnBothPaths) {
    const char* nine = "123456789";
    EXPECT_EQ(crc32c(nine, 9), 0xE3069283u);
    EXPECT_EQ(crc32cPortable(nine, 9), 0xE3069283u);
    EXPECT_EQ(crc32c(nine, 0), 0u);
    EXPECT_EQ(crc32cPortable(nine, 0), 0u);
    // 32 zero bytes and 32 bytes of 0xFF (RFC 3720's test vectors).
    const std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(crc32c(zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(crc32cPortable(zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(crc32c(ones.data(), 32), 0x62A8AB43u);
    EXPECT_EQ(crc32cPortable(ones.data(), 32), 0x62A8AB43u);
    // Every length and alignment around the eight-byte steps, and in pieces.
    std::mt19937_64 rng(5);
    std::vector<uint8_t> data(300);
    for (uint8_t& b : data) b = uint8_t(rng());
    for (size_t from = 0; from < 9; ++from) {
        for (size_t n = 0; n + from <= data.size(); n += 1 + n / 16) {
            const uint32_t whole = crc32cPortable(data.data() + from, n);
            ASSERT_EQ(crc32c(data.data() + from, n), whole) << from << " " << n;
            const size_t cut = n / 3;
            ASSERT_EQ(crc32c(data.data() + from + cut, n - cut, crc32cPortable(data.data() + from, cut)), whole);
        }
    }
}

}  // namespace
