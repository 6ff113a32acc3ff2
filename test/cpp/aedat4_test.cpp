// AEDAT 4.0: writer and reader round trips, the real DAVIS346 sample, time
// order, hostile files, and an independent decoder of what the writer makes.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>

#include "format/field/aedat4_reader.h"
#include "format/field/aedat4_writer.h"
#include "format/recording_open.h"
#include "format_test_util.h"

namespace {

using namespace format_test;
using brevoxa::EvFileReader;
using brevoxa::format::Aedat4Summary;
using brevoxa::format::Aedat4Writer;
using brevoxa::format::StreamsSource;
using brevoxa::format::aedat4::Codec;
using brevoxa_sim::Aedat4Compression;

// Used as the duration of readWindow(0, kMax) to ask for the whole recording. The start has to be
// 0 with it: any later start plus this duration would wrap round 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Equals the first event time of the real sample, so generated times are of the same size as
// recorded ones and need far more than 32 bits. Expected times in the tests below are written as
// offsets from it.
constexpr uint64_t kEpoch = 1633953690975950ull;  // Unix-epoch microseconds, as real files hold

// The path is built from __FILE__: two parents up from test/cpp/aedat4_test.cpp gives test, then
// fixtures/real. The source tree must therefore still be in place when the tests run, and moving
// this file to another depth breaks the lookup.
std::string realSample() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "real" / "aestream_davis.aedat4")
        .string();
}

// A source that can't be opened ends here with nullptr and the reason in error. Otherwise the
// source is moved into openAedat4Reader, so the caller has just the reader to keep.
std::unique_ptr<EvFileReader> openPath(const std::string& path, std::string& error) {
    auto source = brevoxa::format::openFileSource(path, error);
    if (!source) return nullptr;
    return brevoxa::format::openAedat4Reader(std::move(source), error);
}

// Takes the bytes by value and moves them into the memory source, so a test can pass one base file
// again and again and damage a fresh copy each time without touching the disk.
std::unique_ptr<EvFileReader> openBytes(std::vector<uint8_t> bytes, std::string& error) {
    return brevoxa::format::openAedat4Reader(brevoxa::format::memorySource(std::move(bytes)), error);
}

// Time-ordered events as sensors make them: many share a time, gaps up to
// a tenth of a second.
std::vector<Event2D> sensorStream(std::mt19937_64& rng, size_t n, uint16_t w, uint16_t h) {
    // The stream depends on nothing but the generator's state and the arguments, so a fixed seed
    // in a test gives repeatable data. Times never step back, because each gap added below is zero
    // or more.
    std::vector<Event2D> events;
    uint64_t t = kEpoch;
    for (size_t i = 0; i < n; ++i) {
        uint64_t r = rng() % 1000;
        // Out of 1000 draws, 0-399 keep the time, 400-899 add 1 to 5 us, 900-998 add 0 to 1999 us,
        // and 999 adds 0 to 99999 us. The mean gap is about 150 us, so 45000 events cover roughly
        // 7 seconds.
        t += r < 400 ? 0 : r < 900 ? 1 + rng() % 5 : r < 999 ? rng() % 2000 : rng() % 100000;
        // The braces fix the order of the three draws as x, y, polarity; plain function arguments
        // would leave that order to the compiler and change the stream for the same seed.
        events.push_back({t, uint16_t(rng() % w), uint16_t(rng() % h), uint8_t(rng() % 2)});
    }
    return events;
}

// Takes the time of each 997th event, so the pulses are in time order and coincide with events. As
// 997 is odd, i % 2 alternates the polarity, and each third pulse gets id 1: i = 0, 997, 1994
// gives polarity 0, 1, 0 and id 0, 0, 1.
std::vector<EventTriggerIn> someTriggers(const std::vector<Event2D>& events) {
    std::vector<EventTriggerIn> out;
    for (size_t i = 0; i < events.size(); i += 997)
        out.push_back({int16_t(i % 2), events[i].t, int16_t((i / 997) % 3 == 2 ? 1 : 0)});
    return out;
}

// What one sequential pass delivers: the events returned by the reads and the pulses that came
// through the callback meanwhile, each in order of delivery.
struct Scan {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
};

// Reads the recording from its first time in steps of step microseconds. The seek makes the result
// independent of what was read before, so tests can call this repeatedly on one reader with
// different steps.
Scan scanAll(EvFileReader& reader, uint64_t step) {
    Scan scan;
    uint32_t id = reader.addTriggerInCallback([&](const EventTriggerIn& t) { scan.triggers.push_back(t); });
    uint64_t start = 0;
    reader.getStartTimestamp(start);
    reader.seek(start);
    scan.events = readAllSequential(reader, step);
    // The callback holds a reference to the local scan, so it has to be removed before the
    // function returns; a later read would otherwise write through a dangling reference.
    reader.removeTriggerInCallback(id);
    return scan;
}

// Compares position by position, so the same pulses in another order count as different. Time,
// polarity and id all have to match.
bool sameTriggers(const std::vector<EventTriggerIn>& a, const std::vector<EventTriggerIn>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].t != b[i].t || a[i].p != b[i].p || a[i].id != b[i].id) return false;
    return true;
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
    Aedat4Compression compression;
    // Passed on as withFooter. When false the file has no data table, and the reader has to find
    // the packets by walking the file; the test expects tableUsed to follow this flag.
    bool withTable;
};

// Carries the codec and table choice as the test parameter, so that one test body covers the six
// combinations instantiated below it.
class Aedat4RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes one generated recording and checks the reader three ways: the figures known at open, one
// window over the whole range, and a stepwise scan that also has to deliver the pulses.
TEST_P(Aedat4RoundTrip, WhatIsWrittenReadsBackIdentically) {
    TempDir dir;
    std::mt19937_64 rng(7);
    brevoxa_sim::FixtureRecording rec;
    rec.width = 346;
    rec.height = 260;
    rec.events = sensorStream(rng, 45000, rec.width, rec.height);
    rec.triggers = someTriggers(rec.events);
    rec.withFooter = GetParam().withTable;
    const std::string path = dir.file("rt.aedat4");
    brevoxa_sim::writeAedat4Recording(path, rec, GetParam().compression);

    std::string error;
    auto reader = openPath(path, error);
    ASSERT_TRUE(reader) << error;
    const Aedat4Summary* summary = brevoxa::format::aedat4Summary(*reader);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->tableUsed, GetParam().withTable);
    // Ties the test to the packet size of the fixture writer: 45000 events make 5 packets when a
    // full packet holds between 9000 and 11249 events. Changing the event count or that packet
    // size means changing this number.
    EXPECT_EQ(summary->eventPackets, 5u);
    EXPECT_EQ(reader->getWidth(), 346);
    EXPECT_EQ(reader->getHeight(), 260);
    uint64_t count = 0, start = 0, end = 0;
    reader->getEventCount(count);
    reader->getStartTimestamp(start);
    reader->getEndTimestamp(end);
    EXPECT_EQ(count, rec.events.size());
    EXPECT_EQ(start, rec.events.front().t);
    EXPECT_EQ(end, rec.events.back().t);
    EXPECT_EQ(reader->getTriggerCount(), rec.triggers.size());
    EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), rec.events));

    // The step of 33333 us has no relation to the packet limits, so reads begin and end in the
    // middle of packets and the pieces must still join without a gap or a repeat.
    Scan scan = scanAll(*reader, 33333);
    EXPECT_TRUE(sameEvents(scan.events, rec.events));
    EXPECT_TRUE(sameTriggers(scan.triggers, rec.triggers));
    // Has to follow scanAll, which is what brings the reader to the end; the readWindow above is
    // not meant to be what moves it there.
    EXPECT_TRUE(reader->atEnd());
}

// Three codecs, each with and without the data table: six runs of the same body.
INSTANTIATE_TEST_SUITE_P(
    Compressions, Aedat4RoundTrip,
    ::testing::Values(RoundTripCase{Aedat4Compression::Lz4, true}, RoundTripCase{Aedat4Compression::Zstd, true},
                      RoundTripCase{Aedat4Compression::None, true}, RoundTripCase{Aedat4Compression::Lz4, false},
                      RoundTripCase{Aedat4Compression::Zstd, false}, RoundTripCase{Aedat4Compression::None, false}));

TEST(Aedat4, RandomWindowsMatchTheSequentialScan) {
    TempDir dir;
    std::mt19937_64 rng(11);
    brevoxa_sim::FixtureRecording rec;
    rec.width = 640;
    rec.height = 480;
    rec.events = sensorStream(rng, 60000, rec.width, rec.height);
    const std::string path = dir.file("w.aedat4");
    brevoxa_sim::writeAedat4Recording(path, rec, Aedat4Compression::Zstd);
    std::string error;
    auto reader = openPath(path, error);
    ASSERT_TRUE(reader) << error;
    // The scan is the reference for the random windows, so it is first compared with the generated
    // events; a fault in it would otherwise look like a fault in readWindow.
    Scan scan = scanAll(*reader, 1000);
    ASSERT_TRUE(sameEvents(scan.events, rec.events));
    // The + 1 puts the last event inside the half-open range [t0, t0 + span). Events at 10 and 14
    // give a span of 5, and offsets 0 to 4 then reach both of them.
    const uint64_t t0 = rec.events.front().t, span = rec.events.back().t - t0 + 1;
    for (int i = 0; i < 300; ++i) {
        // One window in ten is moved 5000 us down, so some begin before the first event. The times
        // are near kEpoch, so the unsigned subtraction can't pass below zero.
        uint64_t from = t0 + rng() % span - (i % 10 == 0 ? 5000 : 0);
        // One window in seven is a single microsecond, the shortest useful read. The others run up
        // to the span divided by a random 1 to 50, which favours short windows but leaves some
        // that cover many packets.
        uint64_t duration = i % 7 == 0 ? 1 : 1 + rng() % (span / (1 + rng() % 50));
        ASSERT_TRUE(sameEvents(*reader->readWindow(from, duration), filterWindow(scan.events, from, from + duration)))
            << "window " << from << " +" << duration;
    }
    // readNext after a seek starts there, whatever was read before.
    const uint64_t middle = t0 + span / 2;
    // The position follows the time asked for and not the events: after the seek it is exactly
    // middle, whether or not an event lies there, and after a read of 20000 us it is middle +
    // 20000.
    reader->seek(middle);
    EXPECT_EQ(reader->currentTimestamp(), middle);
    EXPECT_TRUE(sameEvents(*reader->readNext(20000), filterWindow(scan.events, middle, middle + 20000)));
    EXPECT_EQ(reader->currentTimestamp(), middle + 20000);
}

// Events that step back in time: each takes the running maximum of the times
// before it within its packet's range, so the stream reads non-decreasing and
// every event comes exactly once.
TEST(Aedat4, EventsSteppingBackTakeTheRunningMaximum) {
    TempDir dir;
    const std::string path = dir.file("back.aedat4");
    //                      packet 1          packet 2           packet 3
    const uint64_t raw[] = {100, 105, 103, 110, 108, 107, 112, 115, 90, 120, 119, 125};
    // The maximum carries over from one packet to the next. Packet 1 ends at 110, so 108 and 107
    // of packet 2 become 110; that packet ends at 115, so the 90 opening packet 3 becomes 115, and
    // 119 after 120 becomes 120.
    const uint64_t want[] = {100, 105, 105, 110, 110, 110, 112, 115, 115, 120, 120, 125};
    std::vector<Event2D> events;
    // x holds the event's index. Once the times are raised several events share one, and x is what
    // shows that none was lost, repeated or moved.
    for (size_t i = 0; i < std::size(raw); ++i) events.push_back({kEpoch + raw[i], uint16_t(i), 1, 1});
    {
        // Four events per packet put the 12 events in three packets, as laid out above. The inner
        // scope ends the writer's life before a reader opens the path.
        Aedat4Writer writer(path, 32, 32, Codec::Lz4, 4);
        writer.addEvents(events.data(), events.size());
        writer.finish();
    }
    // The order matters: the first pass reads the file written above with its table, and the
    // second overwrites the same path without one before reading it.
    for (bool table : {true, false}) {
        if (!table) {
            Aedat4Writer writer(path, 32, 32, Codec::Lz4, 4);
            writer.addEvents(events.data(), events.size());
            writer.finish(false);
        }
        std::string error;
        auto reader = openPath(path, error);
        ASSERT_TRUE(reader) << error;
        auto all = reader->readWindow(0, kMax);
        ASSERT_EQ(all->size(), std::size(want));
        for (size_t i = 0; i < all->size(); ++i) {
            EXPECT_EQ((*all)[i].t, kEpoch + want[i]) << i;
            EXPECT_EQ((*all)[i].x, i);
        }
        // Steps this short stop and resume inside a packet and between the events near a step
        // back, so a reader that restarts the running maximum at each read would disagree with the
        // single window.
        for (uint64_t step : {uint64_t(1), uint64_t(3), uint64_t(7)}) {
            Scan scan = scanAll(*reader, step);
            EXPECT_TRUE(sameEvents(scan.events, *all)) << "step " << step;
        }
        // The three events at 110 come from two packets: the last of packet 1, and the first two
        // of packet 2, raised from 108 and 107. A one-microsecond window has to collect them
        // across the packet limit.
        EXPECT_EQ(reader->readWindow(kEpoch + 110, 1)->size(), 3u);
    }
}

// ---------------------------------------------------------------- the real sample

std::vector<uint8_t> withoutTable(std::vector<uint8_t> bytes) {
    // dataTablePosition lies in the IOHeader; replace it by -1.
    uint64_t position = 1190063;
    // The search covers the first 64 bytes after the 14-byte header line and the 4-byte length.
    // The value looked for is the table position of this one sample, so another sample file needs
    // another number, or the search fails and is reported below.
    for (size_t i = 18; i + 8 < 18 + 64; ++i) {
        if (std::memcmp(bytes.data() + i, &position, 8) == 0) {
            // Minus one stands for no table, the same value an independent decode starts from. The
            // table's own bytes stay at the end of the file, where a walk over the packets runs
            // into them.
            int64_t none = -1;
            std::memcpy(bytes.data() + i, &none, 8);
            return bytes;
        }
    }
    ADD_FAILURE() << "no data table position in the IOHeader";
    return bytes;
}

// Runs the same checks with the table and with its position removed, so the walk over the packets
// has to arrive at the same figures as the table.
TEST(Aedat4, RealDavis346SampleHasItsExactFigures) {
    const std::vector<uint8_t> file = readBytes(realSample());
    ASSERT_EQ(file.size(), 1191471u);
    for (bool table : {true, false}) {
        std::string error;
        auto reader = openBytes(table ? file : withoutTable(file), error);
        ASSERT_TRUE(reader) << error;
        const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
        EXPECT_EQ(s.tableUsed, table);
        EXPECT_EQ(s.compression, 1);
        EXPECT_EQ(s.eventStream, 0);
        EXPECT_EQ(s.triggerStream, 3);
        EXPECT_EQ(s.eventStreams, 1u);
        EXPECT_EQ(s.eventPackets, 13u);
        EXPECT_EQ(s.framePackets, 3u);
        EXPECT_EQ(s.imuPackets, 13u);
        // Element counts of streams the table describes are checked just on the pass that uses it;
        // for the walk the test claims nothing about them.
        if (table) {
            EXPECT_EQ(s.frameElements, 3u);
            EXPECT_EQ(s.imuElements, 130u);
        }
        // Only exposure markers: skipped, counted, not pulses.
        EXPECT_EQ(s.triggerRecords, 15u);
        // The three kinds of marker add up to the 15 trigger records, which leaves none that could
        // be an input pulse. That is why the trigger count is 0 and the scan below delivers no
        // pulses.
        EXPECT_EQ(s.exposureMarkers + s.frameMarkers + s.timestampResets, 15u);
        EXPECT_EQ(reader->getTriggerCount(), 0u);

        EXPECT_EQ(reader->getWidth(), 346);
        EXPECT_EQ(reader->getHeight(), 260);
        uint64_t count = 0, start = 0, end = 0;
        reader->getEventCount(count);
        reader->getStartTimestamp(start);
        reader->getEndTimestamp(end);
        EXPECT_EQ(count, 117667u);
        EXPECT_EQ(start, 1633953690975950u);
        EXPECT_EQ(end, 1633953691105949u);

        Scan scan = scanAll(*reader, 33333);
        ASSERT_EQ(scan.events.size(), 117667u);
        EXPECT_TRUE(scan.triggers.empty());
        // Polarity is 0 or 1, so the sum counts the ON events, and the rest must be OFF: 72363 +
        // 45304 = 117667.
        uint64_t on = 0;
        // The minima start at the largest uint16 and the maxima at 0, so the first event sets all
        // four. The extremes 0-345 and 0-259 show events on each edge of the 346 x 260 sensor.
        uint16_t minX = 0xFFFF, maxX = 0, minY = 0xFFFF, maxY = 0;
        for (const Event2D& e : scan.events) {
            on += e.p;
            minX = std::min(minX, e.x), maxX = std::max(maxX, e.x);
            minY = std::min(minY, e.y), maxY = std::max(maxY, e.y);
        }
        EXPECT_EQ(on, 72363u);
        EXPECT_EQ(scan.events.size() - on, 45304u);
        EXPECT_EQ(minX, 0);
        EXPECT_EQ(maxX, 345);
        EXPECT_EQ(minY, 0);
        EXPECT_EQ(maxY, 259);
        // is_sorted with a strict comparison accepts equal times, which are normal in this data,
        // and fails just where a time steps back.
        EXPECT_TRUE(std::is_sorted(scan.events.begin(), scan.events.end(),
                                   [](const Event2D& a, const Event2D& b) { return a.t < b.t; }));
        EXPECT_EQ(scan.events.front().t, start);
        EXPECT_EQ(scan.events.back().t, end);
        // The recording is 129999 us long, so the range from 40000 to 65000 lies well inside it
        // and needs neither the first nor the last event.
        EXPECT_TRUE(sameEvents(*reader->readWindow(start + 40000, 25000),
                               filterWindow(scan.events, start + 40000, start + 65000)));
    }
}

// Each read of [t, t + d) delivers the pulses of its last microsecond too.
TEST(Aedat4, APulseOnTheLastMicrosecondOfAReadIsDelivered) {
    TempDir dir;
    std::vector<Event2D> events;
    // Events each 10 us from 0 to 1000 make 101 events, in packets of 20 below. They give the
    // reads ordinary data around the two pulses at 500 and 700.
    for (uint64_t t = 0; t <= 1000; t += 10) events.push_back({kEpoch + t, 1, 2, 1});
    const std::vector<EventTriggerIn> pulses = {{1, kEpoch + 500, 0}, {0, kEpoch + 700, 0}};
    const std::string path = dir.file("pulses.aedat4");
    Aedat4Writer writer(path, 640, 480, Codec::Lz4, 20);
    writer.addEvents(events.data(), events.size());
    for (const auto& t : pulses) writer.addTrigger(t);
    writer.finish(true);
    std::string error;
    auto reader = openPath(path, error);
    ASSERT_TRUE(reader) << error;
    std::vector<uint64_t> seen;
    // Times are kept as offsets from kEpoch so that they compare directly with the small numbers
    // in the table of reads.
    reader->addTriggerInCallback([&](const EventTriggerIn& t) { seen.push_back(t.t - kEpoch); });
    ASSERT_TRUE(reader->seek(kEpoch));
    const struct {
        uint64_t durationUs;
        std::vector<uint64_t> pulses;
    } reads[] = {{500, {}}, {201, {500, 700}}};
    // The reads follow each other without a seek. The first covers [0, 500) and must leave out the
    // pulse at 500; the second covers [500, 701), so it delivers 500 on its first microsecond and
    // 700 on its last.
    for (const auto& r : reads) {
        // Has to be taken before readNext, which moves the position on; it serves to name the
        // range in a failure message.
        const uint64_t from = reader->currentTimestamp() - kEpoch;
        seen.clear();
        reader->readNext(r.durationUs);
        EXPECT_EQ(seen, r.pulses) << "[" << from << ", " << from + r.durationUs << ")";
    }
}

// ---------------------------------------------------------------- hostile files

std::vector<uint8_t> writerFile(const TempDir& dir, Codec codec, bool table, const std::vector<Event2D>& events,
                                size_t perPacket, const std::vector<EventTriggerIn>& triggers = {}) {
    // The name is fixed, so a second call with the same directory overwrites the first file;
    // callers keep the returned bytes and not the path. With no events and no triggers the result
    // serves as a valid header to which tests append packets of their own.
    const std::string path = dir.file("made.aedat4");
    Aedat4Writer writer(path, 640, 480, codec, perPacket);
    writer.addEvents(events.data(), events.size());
    for (const auto& t : triggers) writer.addTrigger(t);
    // The bytes are read back while the writer still exists, so finish has to leave the file
    // complete on disk by itself, without help from the destructor.
    writer.finish(table);
    return readBytes(path);
}

TEST(Aedat4, TruncatedFilesOpenAsTheirCompletePacketsOrAreRefusedWithTheOffset) {
    TempDir dir;
    std::mt19937_64 rng(5);
    // 3000 events at 500 per packet make 6 event packets, and someTriggers adds pulses at events
    // 0, 997, 1994 and 2991.
    std::vector<Event2D> events = sensorStream(rng, 3000, 640, 480);
    for (Codec codec : {Codec::Lz4, Codec::Zstd}) {
        const std::vector<uint8_t> file = writerFile(dir, codec, true, events, 500, someTriggers(events));
        size_t opened = 0, refused = 0;
        // Each length up to 4000 bytes is tried, which covers the header and the first packets
        // byte by byte; after that each 13th keeps the run short. The whole file is not among the
        // cuts.
        for (size_t cut = 0; cut < file.size(); cut += (cut < 4000 ? 1 : 13)) {
            std::string error;
            auto reader = openBytes(std::vector<uint8_t>(file.begin(), file.begin() + cut), error);
            if (!reader) {
                ++refused;
                EXPECT_NE(error.find("AEDAT 4.0, byte offset "), std::string::npos) << error;
                continue;
            }
            ++opened;
            auto all = reader->readWindow(0, kMax);
            // A cut inside a packet must drop that packet whole, so the number of events is a
            // multiple of the 500 in a packet. Anything else would mean part of a packet was
            // delivered.
            ASSERT_EQ(all->size() % 500, 0u) << "cut " << cut;
            EXPECT_TRUE(sameEvents(*all, std::vector<Event2D>(events.begin(), events.begin() + all->size())));
            // There is no seek before this scan, so it also requires a fresh reader to stand at
            // its start and readWindow to leave the reading position where it was.
            EXPECT_TRUE(sameEvents(readAllSequential(*reader, 50000), *all));
        }
        // Guards against a loop that proves nothing: both outcomes must really have occurred, many
        // cuts opening and several refused.
        EXPECT_GT(opened, 100u);
        EXPECT_GT(refused, 10u);
    }
}

// An LZ4 frame whose header claims 4 GiB, followed by one small block.
std::vector<uint8_t> lz4ClaimingHugeSize() {
    LZ4F_cctx* cctx = nullptr;
    LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
    LZ4F_preferences_t prefs{};
    // A content size in the preferences is written into the frame header as given, before any data
    // is seen. This is what lets the header claim 4 GiB for 64 bytes of input.
    prefs.frameInfo.contentSize = uint64_t(4) << 30;
    std::vector<uint8_t> out(1 << 16);
    size_t n = LZ4F_compressBegin(cctx, out.data(), out.size(), &prefs);
    const char data[64] = "a few bytes";
    n += LZ4F_compressUpdate(cctx, out.data() + n, out.size() - n, data, sizeof(data), nullptr);
    // The flush forces the buffered 64 bytes out as a block. LZ4F_compressEnd can't close the
    // frame, because it compares the bytes compressed with the declared size and returns an error,
    // so the end mark is added by hand below.
    n += LZ4F_flush(cctx, out.data() + n, out.size() - n, nullptr);
    LZ4F_freeCompressionContext(cctx);
    out.resize(n);
    for (int i = 0; i < 4; ++i) out.push_back(0);  // end mark
    return out;
}

// A zstd frame header claiming 4 GiB (8-byte content size), one raw block.
std::vector<uint8_t> zstdClaimingHugeSize() {
    std::vector<uint8_t> out = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    uint64_t size = uint64_t(4) << 30;
    // Writes the size as eight little-endian bytes, the form the frame header uses, whatever the
    // byte order of the host.
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(size >> (8 * i)));
    // The three header bytes are the little-endian number 0x19 = 25: bit 0 set marks the last
    // block, the two type bits are 0 for raw, and 25 >> 3 = 3 is the length of the data that
    // follows.
    out.insert(out.end(), {0x19, 0x00, 0x00, 'a', 'b', 'c'});  // last raw block of 3 bytes
    return out;
}

TEST(Aedat4, APacketClaimingAHugeDecompressedSizeIsSkippedBeforeAllocating) {
    TempDir dir;
    struct Case {
        Codec codec;
        std::vector<uint8_t> payload;
    };
    for (const Case& c : {Case{Codec::Lz4, lz4ClaimingHugeSize()}, Case{Codec::Zstd, zstdClaimingHugeSize()}}) {
        // No events and no table, so the file ends after its headers and the appended packet is
        // the first one a walk meets.
        std::vector<uint8_t> file = writerFile(dir, c.codec, false, {}, 10);
        // Taken before the packet is appended: it is the offset of the packet's 8-byte header, and
        // the reader's report names this offset, not that of the payload.
        const size_t at = file.size();
        int32_t header[2] = {0, int32_t(c.payload.size())};
        file.insert(file.end(), reinterpret_cast<uint8_t*>(header), reinterpret_cast<uint8_t*>(header) + 8);
        file.insert(file.end(), c.payload.begin(), c.payload.end());
        std::string error;
        auto reader = openBytes(file, error);
        ASSERT_TRUE(reader) << error;
        const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
        // One bad packet doesn't make the file unreadable. It opens, reports the packet as damaged
        // with the size read from its header (4 x 2^30 = 4294967296), and delivers no events.
        EXPECT_EQ(s.damagedPackets, 1u);
        EXPECT_NE(s.firstDamage.find("byte offset " + std::to_string(at) + ": decompressed size 4294967296 exceeds"),
                  std::string::npos)
            << s.firstDamage;
        EXPECT_EQ(reader->readWindow(0, kMax)->size(), 0u);
    }
}

// Packets each inside the one-packet bound but together expanding past the
// budget for the file's size (32 MiB at least): the file is refused, not
// decompressed without end.
TEST(Aedat4, ManySmallPacketsExpandingPastTheTotalBudgetAreRefused) {
    TempDir dir;
    const std::vector<uint8_t> zeros(1'000'000);
    std::vector<uint8_t> payload(ZSTD_compressBound(zeros.size()));
    // The buffer is sized for the worst case first, then cut to what the compressor returned. A
    // million zeros shrink to under 1000 bytes, which the next assertion confirms.
    payload.resize(ZSTD_compress(payload.data(), payload.size(), zeros.data(), zeros.size(), 19));
    ASSERT_LT(payload.size(), 1000u);
    std::vector<uint8_t> file = writerFile(dir, Codec::Zstd, false, {}, 10);
    // Each packet expands to 1000000 bytes. 33 of them stay under the limit of 33554432 and the
    // 34th passes it, so 40 are enough; fewer than 34 would make the test fail.
    for (int i = 0; i < 40; ++i) {
        int32_t header[2] = {0, int32_t(payload.size())};
        file.insert(file.end(), reinterpret_cast<uint8_t*>(header), reinterpret_cast<uint8_t*>(header) + 8);
        file.insert(file.end(), payload.begin(), payload.end());
    }
    // Keeps the file below 524288 bytes, so that 64 times its size is less than 32 MiB and the
    // lower bound of the budget applies. The message checked below names exactly that bound.
    ASSERT_LT(file.size() * 64, size_t(32) << 20);
    std::string error;
    EXPECT_FALSE(openBytes(file, error));
    EXPECT_NE(error.find("the packets expand beyond 33554432 bytes in all"), std::string::npos) << error;
}

// Frames without a content size (DV writes its LZ4 frames so) decode by
// growing the output, also far past the first guess for a packet that
// compresses 1000:1.
TEST(Aedat4, FramesWithoutAContentSizeDecode) {
    TempDir dir;
    std::mt19937_64 rng(13);
    // 10000 equal events fill the first packet and compress extremely well; this is the packet
    // whose output far exceeds a guess made from its compressed size. The random events after it
    // make a packet of the usual kind.
    std::vector<Event2D> events(10000, Event2D{kEpoch, 7, 8, 1});
    std::vector<Event2D> more = sensorStream(rng, 10000, 640, 480);
    // Moves the second half at least one microsecond past the equal events, so the joined list
    // stays in time order with a clear step between the two packets.
    for (Event2D& e : more) e.t += 1;
    events.insert(events.end(), more.begin(), more.end());
    // Written without compression, so the packet bodies lie in the file as plain bytes and can be
    // compressed again below with settings of the test's own choosing.
    const std::vector<uint8_t> plain = writerFile(dir, Codec::None, false, events, 10000);
    uint32_t headerBytes;
    std::memcpy(&headerBytes, plain.data() + 14, 4);
    for (Codec codec : {Codec::Lz4, Codec::Zstd}) {
        // An empty file of the wanted codec supplies a header that names that codec; the
        // recompressed packets are appended to it.
        std::vector<uint8_t> file = writerFile(dir, codec, false, {}, 10000);
        // The first packet starts after the 14-byte line, the 4-byte length and the IOHeader
        // itself. Each step moves on by 8 bytes of packet header plus the uncompressed size; as
        // there is no table, the walk ends at the end of the file.
        for (size_t at = 18 + headerBytes; at + 8 <= plain.size();) {
            int32_t header[2];
            std::memcpy(header, plain.data() + at, 8);
            const uint8_t* body = plain.data() + at + 8;
            // The sum of the two bounds is enough for either codec, so one buffer serves both
            // branches.
            std::vector<uint8_t> packed(ZSTD_compressBound(size_t(header[1])) +
                                        LZ4F_compressFrameBound(size_t(header[1]), nullptr));
            size_t n;
            if (codec == Codec::Zstd) {
                ZSTD_CCtx* cctx = ZSTD_createCCtx();
                // ZSTD_compress2 is given the whole input and would record its size in the frame.
                // The flag turns that off, and the check of ZSTD_CONTENTSIZE_UNKNOWN below proves
                // it worked.
                ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
                n = ZSTD_compress2(cctx, packed.data(), packed.size(), body, size_t(header[1]));
                ZSTD_freeCCtx(cctx);
                ASSERT_FALSE(ZSTD_isError(n));
                ASSERT_EQ(ZSTD_getFrameContentSize(packed.data(), n), ZSTD_CONTENTSIZE_UNKNOWN);
            } else {
                // With null preferences LZ4F writes no content size, so this branch needs no
                // setting for it.
                n = LZ4F_compressFrame(packed.data(), packed.size(), body, size_t(header[1]), nullptr);
                ASSERT_FALSE(LZ4F_isError(n));
            }
            packed.resize(n);
            // The stream number stays; the size must become that of the compressed body, since a
            // reader finds the next packet by it.
            int32_t newHeader[2] = {header[0], int32_t(n)};
            file.insert(file.end(), reinterpret_cast<uint8_t*>(newHeader), reinterpret_cast<uint8_t*>(newHeader) + 8);
            file.insert(file.end(), packed.begin(), packed.end());
            at += 8 + size_t(header[1]);
        }
        std::string error;
        auto reader = openBytes(file, error);
        ASSERT_TRUE(reader) << error;
        EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), events));
    }
}

// Replaces the first occurrence of a value's bytes after from.
template <typename T>
bool patch(std::vector<uint8_t>& bytes, size_t from, T was, T now) {
    // Moves byte by byte, because the fields need not be aligned to their size from the start of
    // the file. Just the first match is changed, so from must lie close enough that no earlier
    // byte run equals the value; false means nothing was changed.
    for (size_t i = from; i + sizeof(T) <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, &was, sizeof(T)) == 0) {
            std::memcpy(bytes.data() + i, &now, sizeof(T));
            return true;
        }
    }
    return false;
}

// Declared ahead because its definition rests on the independent decoder further down.
size_t tablePosition(const std::vector<uint8_t>& file);

TEST(Aedat4, ADataTableThatDisagreesWithThePacketsIsReplacedByAWalk) {
    TempDir dir;
    std::mt19937_64 rng(9);
    std::vector<Event2D> events = sensorStream(rng, 2000, 640, 480);
    const std::vector<uint8_t> file = writerFile(dir, Codec::None, true, events, 400);
    // The patches start searching here, so they reach the table's entries and not the same values
    // in a packet. Codec::None matters too: in a compressed table the values would not appear as
    // plain bytes.
    const size_t table = tablePosition(file);
    // Works out where the second packet's payload begins: the first packet's header is at 18 +
    // headerBytes, its size field 4 bytes further, then come its 8-byte header, its body and the
    // second header. With headerBytes 1000 and size 500 that is 18 + 1000 + 8 + 500 + 8 = 1534.
    const int64_t secondPacket = [&] {
        uint32_t headerBytes;
        std::memcpy(&headerBytes, file.data() + 14, 4);
        int32_t size;
        std::memcpy(&size, file.data() + 18 + headerBytes + 4, 4);
        return int64_t(18 + headerBytes + 8 + size + 8);  // its payload, as the table names it
    }();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"entry offset off by one", file});
    ASSERT_TRUE(patch<int64_t>(cases.back().bytes, table, secondPacket, secondPacket + 1));
    cases.push_back({"entry offset past the table", file});
    ASSERT_TRUE(patch<int64_t>(cases.back().bytes, table, secondPacket, int64_t(file.size()) + 100));
    cases.push_back({"no FTAB identifier", file});
    // As little-endian bytes the two numbers read FTAB and FTAX, so just the last letter of the
    // identifier changes and the rest of the table stays valid.
    ASSERT_TRUE(patch<uint32_t>(cases.back().bytes, table, 0x42415446u /* "FTAB" */, 0x58415446u));
    cases.push_back({"table torn", std::vector<uint8_t>(file.begin(), file.end() - 9)});
    cases.push_back({"entry missing", file});  // the first entry's offset moved onto the second packet's
    // Two entries now name the second packet and none names the first. The offsets are each valid
    // on their own, so the mismatch shows only when the table is compared with the packets.
    ASSERT_TRUE(patch<int64_t>(
        cases.back().bytes, table,
        int64_t(18 + 8) +
            [&] {
                uint32_t headerBytes;
                std::memcpy(&headerBytes, file.data() + 14, 4);
                return int64_t(headerBytes);
            }(),
        secondPacket));
    cases.push_back({"position past the end", file});
    // Searches from byte 18, in the IOHeader and not in the table, since the value to change is
    // the table position stored there. The table itself stays intact but can't be reached.
    ASSERT_TRUE(patch<int64_t>(cases.back().bytes, 18, int64_t(table), int64_t(file.size()) + 1));
    for (const Case& c : cases) {
        std::string error;
        auto reader = openBytes(c.bytes, error);
        ASSERT_TRUE(reader) << c.name << ": " << error;
        // In each case the packets are undamaged, so the file must open with the table unused and
        // still deliver all 2000 events.
        EXPECT_FALSE(brevoxa::format::aedat4Summary(*reader)->tableUsed) << c.name;
        EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), events)) << c.name;
    }
}

TEST(Aedat4, HeaderDamageIsRefusedWithAReason) {
    TempDir dir;
    std::vector<Event2D> events = {{kEpoch, 1, 2, 1}, {kEpoch + 5, 3, 4, 0}};
    const std::vector<uint8_t> file = writerFile(dir, Codec::Lz4, true, events, 10);
    // Overwrites in place, so was and now need equal lengths: the offsets inside the IOHeader stay
    // right and just the intended text is wrong. EXPECT is used because ASSERT can't return from a
    // lambda that yields a value; a text not found gives back an unchanged copy.
    auto edited = [&](const std::string& was, const std::string& now) {
        std::vector<uint8_t> bytes = file;
        auto it = std::search(bytes.begin(), bytes.end(), was.begin(), was.end());
        EXPECT_NE(it, bytes.end()) << was;
        if (it != bytes.end()) std::copy(now.begin(), now.end(), it);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<uint8_t> huge = file;
    // Sets the 4-byte length to 0x7F7F7F7F, about 2.1 billion, far beyond the file and positive
    // even when read as signed.
    huge[14] = huge[15] = huge[16] = huge[17] = 0x7F;
    // Each message is a part of the expected text, with the offset where the fault lies if one is
    // named. The 16-byte case holds the 14-byte line and half of the length field, so the file
    // ends at offset 16 before the length is known.
    const Case cases[] = {
        {"another format", edited("#!AER-DAT4.0", "#!AER-DAT3.1"), "byte offset 0: not an AEDAT 4.0 file"},
        {"LF line end", edited("4.0\r\n", "4.0\n\n"), "byte offset 0: not an AEDAT 4.0 file"},
        {"header line only", std::vector<uint8_t>(file.begin(), file.begin() + 16), "byte offset 16: file ends inside"},
        {"torn IOHeader", std::vector<uint8_t>(file.begin(), file.begin() + 100),
         "byte offset 100: file ends inside the IOHeader"},
        {"IOHeader length huge", huge, "byte offset 14: IOHeader length"},
        {"no IOHE identifier", edited("IOHE", "IOHX"), "byte offset 18: IOHeader is not a valid"},
        {"no event stream", edited(">EVTS<", ">EVTX<"), "names no event stream"},
        {"no sensor size", edited("\"sizeX\"", "\"sizeQ\""), "has no sizeX/sizeY"},
        {"size out of range", edited(">640<", ">0<<<"), "has no sizeX/sizeY"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(openBytes(c.bytes, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // rfind with position 0 can match just at the start, so this tests that the message begins
        // with the format's name.
        EXPECT_EQ(error.rfind("AEDAT 4.0", 0), 0u) << c.name << ": " << error;
    }
}

TEST(Aedat4, OfSeveralEventStreamsTheFirstIsReadAndTheRestCounted) {
    TempDir dir;
    std::vector<Event2D> events = {{kEpoch, 1, 2, 1}, {kEpoch + 5, 3, 4, 0}};
    std::vector<EventTriggerIn> triggers = {{1, kEpoch + 2, 0}};
    std::vector<uint8_t> file = writerFile(dir, Codec::Zstd, true, events, 10, triggers);
    // Stream 1 (the triggers) described as events: a second event stream.
    const std::string was = ">TRIG<", now = ">EVTS<";
    // The info text in the header is not compressed, so it can be found and changed even in a Zstd
    // file. The two texts have the same length, which keeps the offsets in the header valid.
    auto it = std::search(file.begin(), file.end(), was.begin(), was.end());
    ASSERT_NE(it, file.end());
    std::copy(now.begin(), now.end(), it);
    std::string error;
    auto reader = openBytes(file, error);
    ASSERT_TRUE(reader) << error;
    const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
    EXPECT_EQ(s.eventStreams, 2u);
    EXPECT_EQ(s.eventStream, 0);
    // The packet of stream 1 still holds a trigger, but its stream now claims to hold events. As a
    // second event stream it is counted with its one element and not decoded, so there are no
    // triggers either.
    EXPECT_EQ(s.otherPackets, 1u);
    EXPECT_EQ(s.otherElements, 1u);
    EXPECT_EQ(reader->getTriggerCount(), 0u);
    EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), events));
}

TEST(Aedat4, WriterRefusesWhatTheFormatCannotHold) {
    TempDir dir;
    const std::string path = dir.file("x.aedat4");
    // Sizes and coordinates are stored as signed 16-bit numbers, at most 32767, so 40000 is
    // refused for the width here and for x below.
    EXPECT_THROW(Aedat4Writer(path, 40000, 10, Codec::Lz4), std::runtime_error);
    Aedat4Writer writer(path, 640, 480, Codec::Lz4);
    Event2D wide{1, 40000, 0, 1};
    EXPECT_THROW(writer.addEvents(&wide, 1), std::runtime_error);
    // The third field is the id. The format's trigger types tell apart two sources, ids 0 and 1,
    // so id 2 has no type to be written as.
    EXPECT_THROW(writer.addTrigger({1, 5, 2}), std::runtime_error);
    // The missing directory must be reported by the constructor, before any event has been handed
    // over.
    EXPECT_THROW(Aedat4Writer(dir.file("missing/x.aedat4"), 640, 480, Codec::Lz4), std::runtime_error);
}

TEST(Aedat4, LooksLikeAedat4ChecksTheHeaderLine) {
    const std::string good = "#!AER-DAT4.0\r\n", other = "#!AER-DAT3.1\r\n";
    EXPECT_TRUE(brevoxa::format::looksLikeAedat4(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
    EXPECT_FALSE(brevoxa::format::looksLikeAedat4(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
    // With 5 bytes the text is right as far as it goes but too short; the answer must be no,
    // without reading past the given size.
    EXPECT_FALSE(brevoxa::format::looksLikeAedat4(reinterpret_cast<const uint8_t*>(good.data()), 5));
}

// ---------------------------------------------------------------- an independent decoder
//
// Written from the public description alone: header line, u32 length,
// IOHeader table; packets of {i32 stream, i32 size} and one compressed frame
// holding a size-prefixed FlatBuffer; the file data table last.

struct Flat {
    // A view over bytes owned by someone else, which must outlive it. Offsets count from base, and
    // base lies after the 4-byte size prefix, so the root offset is at 0 and the identifier at 4.
    const uint8_t* base;
    size_t size;
    template <typename T>
    T at(size_t offset) const {
        // A read past the end throws, so a wrong offset ends the test with a reason instead of
        // reading foreign memory. The copy below is needed because a value may lie at an address
        // not aligned for its type.
        if (offset + sizeof(T) > size) throw std::runtime_error("flatbuffer read out of range");
        T v;
        std::memcpy(&v, base + offset, sizeof(T));
        return v;
    }
    // Absolute position of field index f of the table at table, or 0.
    size_t field(size_t table, int f) const {
        // A table starts with the signed distance back to its vtable. The vtable holds its own
        // size, the table's size, then one 16-bit offset per field, hence 4 + 2 * f: field 2 is at
        // slot 8 and exists only if the vtable has at least 10 bytes.
        size_t vtable = table - size_t(at<int32_t>(table));
        uint16_t vtSize = at<uint16_t>(vtable);
        size_t slot = 4 + 2 * size_t(f);
        if (slot + 2 > vtSize) return 0;
        uint16_t off = at<uint16_t>(vtable + slot);
        // An offset of 0 marks a field left out because it has its default value. The caller gets
        // 0 and has to supply that default.
        return off ? table + off : 0;
    }
    // References in a FlatBuffer are relative to the place where they are stored: a 12 found at
    // position 40 leads to 52.
    size_t deref(size_t at_) const { return at_ + at<uint32_t>(at_); }
};

// Turns one frame into plain bytes by the header's compression number: 0 is a copy, 3 and above go
// to zstd, the rest to LZ4. Failures throw, so a bad frame can't pass for an empty one.
std::vector<uint8_t> inflate(int32_t compression, const uint8_t* in, size_t n) {
    if (compression == 0) return std::vector<uint8_t>(in, in + n);
    std::vector<uint8_t> out;
    if (compression >= 3) {
        unsigned long long size = ZSTD_getFrameContentSize(in, n);
        // The library's values for an unknown size and for an error are the largest 64-bit
        // numbers, so this one comparison refuses them together with sizes above 1 GiB. Zstd
        // frames here must therefore state their size.
        if (size > (1u << 30)) throw std::runtime_error("zstd size");
        out.resize(size_t(size));
        if (ZSTD_isError(ZSTD_decompress(out.data(), out.size(), in, n))) throw std::runtime_error("zstd");
        return out;
    }
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    std::vector<uint8_t> chunk(1 << 16);
    size_t pos = 0;
    while (pos < n) {
        // Both sizes go in as the space available and come back as the bytes consumed and
        // produced. The input position moves by the first and the output grows by the second, so
        // one frame may take many rounds of 64 KiB.
        size_t srcSize = n - pos, dstSize = chunk.size();
        size_t r = LZ4F_decompress(ctx, chunk.data(), &dstSize, in + pos, &srcSize, nullptr);
        if (LZ4F_isError(r)) throw std::runtime_error("lz4");
        out.insert(out.end(), chunk.begin(), chunk.begin() + dstSize);
        pos += srcSize;
        // A result of 0 means the frame is complete; bytes after it are left alone.
        if (r == 0) break;
    }
    LZ4F_freeDecompressionContext(ctx);
    return out;
}

struct Decoded {
    int32_t compression = -1;
    // Stays at -1 when the header has no such field or says so itself, and the decoder then reads
    // packets up to the end of the file.
    int64_t tablePosition = -1;
    std::string info;
    std::vector<Event2D> events;
    std::vector<std::pair<int64_t, int8_t>> triggers;
    // Offsets of the payloads in file order, so that they can be compared directly with
    // tableOffsets.
    std::vector<int64_t> packetOffsets;
    std::vector<int64_t> tableOffsets;
    std::vector<int64_t> tableElements;
};

// Reads the header, then the packets up to the table or the end of the file, then the table. It
// shares no code with the reader under test, so the two agree only if both follow the format.
Decoded independentDecode(const std::vector<uint8_t>& file) {
    Decoded d;
    if (file.size() < 18 || std::memcmp(file.data(), "#!AER-DAT4.0\r\n", 14) != 0) throw std::runtime_error("magic");
    uint32_t headerSize;
    std::memcpy(&headerSize, file.data() + 14, 4);
    Flat header{file.data() + 18, headerSize};
    if (std::memcmp(header.base + 4, "IOHE", 4) != 0) throw std::runtime_error("IOHE");
    size_t root = header.deref(0);
    // The field is left out when it holds its default, so its absence means 0, no compression, and
    // not an error.
    if (size_t f = header.field(root, 0))
        d.compression = header.at<int32_t>(f);
    else
        d.compression = 0;
    if (size_t f = header.field(root, 1)) d.tablePosition = header.at<int64_t>(f);
    if (size_t f = header.field(root, 2)) {
        // A string is a 32-bit length followed by its characters, so the text starts 4 bytes after
        // the place the field refers to.
        size_t s = header.deref(f);
        d.info.assign(reinterpret_cast<const char*>(header.base + s + 4), header.at<uint32_t>(s));
    }
    size_t offset = 18 + headerSize;
    // The table has no packet header of its own, so the walk has to stop before it; its bytes
    // would otherwise be taken for a stream number and a size.
    const size_t end = d.tablePosition >= 0 ? size_t(d.tablePosition) : file.size();
    while (offset + 8 <= end) {
        int32_t stream, size;
        std::memcpy(&stream, file.data() + offset, 4);
        std::memcpy(&size, file.data() + offset + 4, 4);
        d.packetOffsets.push_back(int64_t(offset) + 8);  // the table names the payload's offset
        std::vector<uint8_t> body = inflate(d.compression, file.data() + offset + 8, size_t(size));
        // Skips the size prefix, which puts the root offset at position 0 as Flat expects.
        Flat fbuf{body.data() + 4, body.size() - 4};
        size_t proot = fbuf.deref(0);
        const std::string id(reinterpret_cast<const char*>(fbuf.base + 4), 4);
        if (id != "EVTS" && id != "TRIG") {  // frames, IMU samples: not decoded here
            offset += 8 + size_t(size);
            continue;
        }
        // Points at the vector's element count; the elements begin 4 bytes further on.
        size_t vec = fbuf.deref(fbuf.field(proot, 0));
        uint32_t n = fbuf.at<uint32_t>(vec);
        if (id == "EVTS") {
            for (uint32_t i = 0; i < n; ++i) {
                // Events are stored inline, 16 bytes each: time at 0, x at 8, y at 10, polarity at
                // 12. Event 2 therefore starts at vec + 4 + 32.
                size_t e = vec + 4 + 16 * size_t(i);
                d.events.push_back({uint64_t(fbuf.at<int64_t>(e)), uint16_t(fbuf.at<int16_t>(e + 8)),
                                    uint16_t(fbuf.at<int16_t>(e + 10)), fbuf.at<uint8_t>(e + 12)});
            }
        } else if (id == "TRIG") {
            for (uint32_t i = 0; i < n; ++i) {
                // Triggers are tables, so the vector holds 4-byte references and each has to be
                // followed first, unlike the events stored inline above.
                size_t t = fbuf.deref(vec + 4 + 4 * size_t(i));
                d.triggers.emplace_back(fbuf.at<int64_t>(fbuf.field(t, 0)), fbuf.at<int8_t>(fbuf.field(t, 1)));
            }
        }
        offset += 8 + size_t(size);
    }
    if (d.tablePosition >= 0) {
        // The table is the last thing in the file, so its compressed frame runs from its position
        // to the end, with no size stored in front.
        std::vector<uint8_t> body =
            inflate(d.compression, file.data() + d.tablePosition, file.size() - size_t(d.tablePosition));
        Flat fbuf{body.data() + 4, body.size() - 4};
        if (std::memcmp(fbuf.base + 4, "FTAB", 4) != 0) throw std::runtime_error("FTAB");
        size_t vec = fbuf.deref(fbuf.field(fbuf.deref(0), 0));
        for (uint32_t i = 0, n = fbuf.at<uint32_t>(vec); i < n; ++i) {
            size_t entry = fbuf.deref(vec + 4 + 4 * size_t(i));
            d.tableOffsets.push_back(fbuf.at<int64_t>(fbuf.field(entry, 0)));
            d.tableElements.push_back(fbuf.at<int64_t>(fbuf.field(entry, 2)));
        }
    }
    return d;
}

// For files written with a table. Without one the -1 would turn into the largest size_t, and a
// search starting there would find nothing.
size_t tablePosition(const std::vector<uint8_t>& file) { return size_t(independentDecode(file).tablePosition); }

TEST(Aedat4, AnIndependentDecoderReadsWhatTheWriterMakes) {
    TempDir dir;
    std::mt19937_64 rng(3);
    std::vector<Event2D> events = sensorStream(rng, 25000, 346, 260);
    // Two rising and two falling pulses, one pair for each id, so that the four kinds of trigger
    // type are each written once.
    std::vector<EventTriggerIn> triggers = {
        {1, kEpoch + 10, 0}, {0, kEpoch + 20, 0}, {1, kEpoch + 30, 1}, {0, kEpoch + 40, 1}};
    for (Codec codec : {Codec::Lz4, Codec::Zstd, Codec::None}) {
        const std::vector<uint8_t> file = writerFile(dir, codec, true, events, 10000, triggers);
        Decoded d = independentDecode(file);
        EXPECT_EQ(d.compression, codec == Codec::Lz4 ? 1 : codec == Codec::Zstd ? 3 : 0);
        EXPECT_GT(d.tablePosition, 0);
        EXPECT_NE(d.info.find("<attr key=\"sizeX\" type=\"int\">640</attr>"), std::string::npos);
        EXPECT_NE(d.info.find("<attr key=\"sizeY\" type=\"int\">480</attr>"), std::string::npos);
        EXPECT_NE(d.info.find("<attr key=\"typeIdentifier\" type=\"string\">EVTS</attr>"), std::string::npos);
        EXPECT_TRUE(sameEvents(d.events, events));
        ASSERT_EQ(d.triggers.size(), 4u);
        const int8_t types[] = {1, 2, 4, 5};  // rising, falling; generator rising, falling
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(uint64_t(d.triggers[i].first), triggers[i].t);
            EXPECT_EQ(d.triggers[i].second, types[i]);
        }
        // Equal vectors mean one entry per packet, in file order, each naming the payload's
        // offset.
        EXPECT_EQ(d.tableOffsets, d.packetOffsets);
        // The table counts events and triggers alike, so the sum over its entries has to be 25000
        // + 4.
        int64_t elements = 0;
        for (int64_t e : d.tableElements) elements += e;
        EXPECT_EQ(elements, int64_t(events.size() + triggers.size()));
    }
    // The same decoder on the real sample agrees with its figures.
    Decoded real = independentDecode(readBytes(realSample()));
    EXPECT_EQ(real.events.size(), 117667u);
    EXPECT_EQ(real.triggers.size(), 15u);
}

// IMU samples and frames go out as DV writes them: IMUS and FRME streams
// declared in the info node, packets with their data table entries (the
// elements and times of each), which the reader then uses; every value and
// pixel reads back.
TEST(Aedat4, WriterKeepsImuSamplesAndFramesWithTheirTableEntries) {
    TempDir dir;
    const std::string path = dir.file("s.aedat4");
    std::vector<brevoxa::format::ImuSample> imu;
    // The values are chosen to expose a loss on the way through: a negative zero, a very small
    // number, and i / 7, which has no exact binary form. Rounding or a detour through text would
    // change their bits.
    for (uint64_t i = 0; i < 1500; ++i)
        imu.push_back({kEpoch + i * 100, float(i), -0.f, 1e-30f, 2.5f, -3.5f, float(i) / 7, 30.f});
    brevoxa::format::FrameInfo grey8{kEpoch + 500, kEpoch + 400, kEpoch + 600, 4, 3, 1, 0, 0};
    brevoxa::format::FrameInfo grey16{kEpoch + 900, kEpoch + 800, kEpoch + 1000, 2, 2, 2, 0, 0};
    const std::vector<uint8_t> pixels8 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Four 16-bit samples as little-endian byte pairs: 1, 256, 65535 and 32775. Swapped bytes
    // would turn the first two into each other, so a wrong order can't go unnoticed.
    const std::vector<uint8_t> pixels16 = {1, 0, 0, 1, 255, 255, 7, 128};
    {
        Aedat4Writer writer(path, 346, 260, Codec::Lz4);
        const std::vector<Event2D> events = {{kEpoch, 1, 2, 1}, {kEpoch + 2000, 3, 4, 0}};
        writer.addEvents(events.data(), events.size());
        writer.addImu(imu.data(), imu.size());
        writer.addFrame(grey8, pixels8.data());
        writer.addFrame(grey16, pixels16.data());
        writer.finish();
    }
    const Decoded d = independentDecode(readBytes(path));
    EXPECT_NE(d.info.find("<attr key=\"typeIdentifier\" type=\"string\">IMUS</attr>"), std::string::npos);
    EXPECT_NE(d.info.find("<attr key=\"typeIdentifier\" type=\"string\">FRME</attr>"), std::string::npos);
    EXPECT_EQ(d.tableOffsets, d.packetOffsets);
    std::string error;
    auto reader = openPath(path, error);
    ASSERT_TRUE(reader) << error;
    const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
    EXPECT_TRUE(s.tableUsed);
    // 1500 samples at 1000 a packet make one full packet and one of 500.
    EXPECT_EQ(s.imuPackets, 2u);  // 1000 a packet
    EXPECT_EQ(s.imuElements, 1500u);
    EXPECT_EQ(s.framePackets, 2u);
    EXPECT_EQ(s.frameElements, 2u);
    const StreamsSource& side = *brevoxa::format::streamsOf(*reader);
    ASSERT_EQ(side.imuSamples().size(), imu.size());
    for (size_t i = 0; i < imu.size(); ++i) {
        const auto& a = side.imuSamples()[i];
        const auto& b = imu[i];
        const float fa[7] = {a.ax, a.ay, a.az, a.gx, a.gy, a.gz, a.temperature};
        const float fb[7] = {b.ax, b.ay, b.az, b.gx, b.gy, b.gz, b.temperature};
        // Compares bits and not values, because -0.0 == 0.0 is true and would hide a lost sign.
        ASSERT_TRUE(a.t == b.t && std::memcmp(fa, fb, sizeof fa) == 0) << i;  // -0.0 stays -0.0
    }
    ASSERT_EQ(side.frameIndex().size(), 2u);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < 2; ++i) {
        const auto& want = i ? grey16 : grey8;
        const auto& f = side.frameIndex()[i];
        EXPECT_EQ(std::vector<uint64_t>({f.t, f.exposureStart, f.exposureEnd, f.width, f.height, f.bytesPerPixel}),
                  std::vector<uint64_t>(
                      {want.t, want.exposureStart, want.exposureEnd, want.width, want.height, want.bytesPerPixel}));
        // The same buffer serves both frames, so the second read, 8 bytes after 12, must also
        // shorten it.
        side.readFramePixels(i, got);
        EXPECT_EQ(got, i ? pixels16 : pixels8);
    }
}

// Replaces every occurrence of a value's bytes after from; how many.
template <typename T>
size_t patchAll(std::vector<uint8_t>& bytes, size_t from, T was, T now) {
    // Each round searches again from the start, so now must not contain the bytes of was, or the
    // loop would never end. Zero means the value wasn't there.
    size_t n = 0;
    while (patch(bytes, from, was, now)) ++n;
    return n;
}

// Opens the bytes through the general entry point instead of the AEDAT 4 one, because the text
// about how the index came about is part of what that returns.
std::string indexStateOf(std::vector<uint8_t> bytes) {
    std::string error;
    auto opened = brevoxa::format::openRecordingSource(brevoxa::format::memorySource(std::move(bytes)), error);
    EXPECT_TRUE(opened.reader) << error;
    return opened.indexState;
}

// A table that frames the packets rightly but says wrong things of them
// (counts, first or last times; all zero as a trimming tool left the real
// file) is ignored: the packets, decoded at open, decide what is read.
TEST(Aedat4, ADataTableWhoseCountsOrTimesLieIsIgnoredAndTheIndexRebuiltFromThePackets) {
    TempDir dir;
    std::mt19937_64 rng(21);
    std::vector<Event2D> events = sensorStream(rng, 1665, 640, 480);
    // 1665 events at 333 per packet make five full packets, so 333 appears as the count of five
    // entries and can be found by its value.
    const std::vector<uint8_t> file = writerFile(dir, Codec::None, true, events, 333);
    const size_t table = tablePosition(file);
    // Gives each case its own copy of the good file, so that the changes don't add up from one
    // case to the next.
    auto edited = [&](auto change) {
        std::vector<uint8_t> bytes = file;
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<Event2D> want;  // what the packets hold, decoded independently
        // How many table entries contradict their packets; the reader's note has to begin with
        // this number.
        size_t disagreeing;
    };
    std::vector<Case> cases;
    cases.push_back({"a count one short",
                     edited([&](std::vector<uint8_t>& b) { ASSERT_TRUE(patch<int64_t>(b, table, 333, 332)); }), events,
                     1});
    cases.push_back({"a last time off", edited([&](std::vector<uint8_t>& b) {
                         // Event 665 is the last of the second packet, which holds 333 to 665, so
                         // this changes the end time of one entry by 7 us.
                         ASSERT_TRUE(patch<int64_t>(b, table, int64_t(events[665].t), int64_t(events[665].t) - 7));
                     }),
                     events, 1});
    cases.push_back({"all counts and times zero", edited([&](std::vector<uint8_t>& b) {
                         ASSERT_EQ(patchAll<int64_t>(b, table, 333, 0), 5u);
                         // i is the first event of a packet and i + 332 its last. A time can stand
                         // in several entries, so each occurrence is replaced, and the number
                         // replaced isn't checked because an earlier round may already have done
                         // it.
                         for (size_t i = 0; i < events.size(); i += 333) {
                             patchAll<int64_t>(b, table, int64_t(events[i].t), 0);
                             patchAll<int64_t>(b, table, int64_t(events[i + 332].t), 0);
                         }
                     }),
                     events, 5});
    // Confirms with the independent decoder that the patches reached the counts, so the case
    // really tests what its name says.
    for (int64_t n : independentDecode(cases.back().bytes).tableElements) EXPECT_EQ(n, 0);
    // The real DAVIS346 clip another tool trimmed: 17 event entries, all 0.
    const std::vector<uint8_t> real =
        readBytes((std::filesystem::path(realSample()).parent_path() / "evl_davis346_streams.aedat4").string());
    // No generated events exist for this clip, so the independent decoder supplies what the reader
    // is expected to deliver.
    const Decoded truth = independentDecode(real);
    ASSERT_EQ(truth.events.size(), 6676u);
    cases.push_back({"the real trimmed clip", real, truth.events, 17});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto reader = openBytes(c.bytes, error);
        ASSERT_TRUE(reader) << error;
        const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
        // The two flags together tell a table that was found and rejected from a file that has
        // none.
        EXPECT_FALSE(s.tableUsed);
        EXPECT_TRUE(s.tableIgnored);
        EXPECT_EQ(s.tableNote.rfind(std::to_string(c.disagreeing) + " of its ", 0), 0u) << s.tableNote;
        uint64_t count = 0, start = 0, end = 0;
        reader->getEventCount(count);
        reader->getStartTimestamp(start);
        reader->getEndTimestamp(end);
        EXPECT_EQ(count, c.want.size());
        EXPECT_EQ(start, c.want.front().t);
        EXPECT_EQ(end, c.want.back().t);
        auto all = reader->readWindow(0, kMax);
        EXPECT_TRUE(sameEvents(*all, c.want));
        EXPECT_TRUE(sameEvents(scanAll(*reader, 20000).events, c.want));
        EXPECT_NE(
            indexStateOf(c.bytes).find("file data table ignored (" + s.tableNote + "), index rebuilt from the packets"),
            std::string::npos);
    }
    // On the real clip: every event lies on the 346 x 260 sensor; the
    // packets (also unpacked with the lz4 command-line tool) span x 14-334,
    // y 8-245, from 1589163147368868 to 1589163147538809 us.
    std::string error;
    auto reader = openBytes(real, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->getWidth(), 346);
    EXPECT_EQ(reader->getHeight(), 260);
    auto all = reader->readWindow(0, kMax);
    uint16_t minX = 0xFFFF, maxX = 0, minY = 0xFFFF, maxY = 0;
    for (const Event2D& e : *all) {
        minX = std::min(minX, e.x), maxX = std::max(maxX, e.x);
        minY = std::min(minY, e.y), maxY = std::max(maxY, e.y);
    }
    // Built as int vectors so that a failure shows the four limits at once as numbers.
    EXPECT_EQ(std::vector<int>({minX, maxX, minY, maxY}), std::vector<int>({14, 334, 8, 245}));
    EXPECT_EQ(all->front().t, 1589163147368868u);
    EXPECT_EQ(all->back().t, 1589163147538809u);
    EXPECT_EQ(brevoxa::format::aedat4Summary(*reader)->outsideSensor, 0u);
}

// Events past the sensor's edge (a damaged file held x up to 31,376 on a
// 346 x 260 sensor) are skipped and counted, wherever they lie in a packet.
TEST(Aedat4, EventsOutsideTheSensorAreSkippedAndCounted) {
    TempDir dir;
    std::vector<Event2D> events;
    // The largest coordinates are 39 * 8 = 312 and 39 * 6 = 234, inside 346 x 260, so the events
    // outside are exactly those changed below.
    for (uint16_t i = 0; i < 40; ++i) events.push_back({kEpoch + i, uint16_t(i * 8), uint16_t(i * 6), uint8_t(i % 2)});
    events[0].x = 31376;                                  // first of its packet: the packet's range starts at the next
    events[9].y = 260;                                    // last of its packet
    events[13].x = 346;                                   // middle
    events[20].x = 32767;                                 // the largest int16
    // With 10 events per packet, 30 to 39 are the whole fourth packet, which leaves that packet
    // with nothing to read. Together with the four single events that makes 14 skipped and 26
    // kept.
    for (size_t i = 30; i < 40; ++i) events[i].y = 1000;  // a whole packet
    std::vector<Event2D> inside;
    for (const Event2D& e : events)
        if (e.x < 346 && e.y < 260) inside.push_back(e);
    for (bool table : {true, false}) {
        const std::string path = dir.file("outside.aedat4");
        {
            // The writer takes these events although they lie off its sensor; what it refuses is a
            // coordinate beyond 16 signed bits, so 32767 is the largest that can be used here.
            Aedat4Writer writer(path, 346, 260, Codec::Lz4, 10);
            writer.addEvents(events.data(), events.size());
            writer.finish(table);
        }
        const std::vector<uint8_t> bytes = readBytes(path);
        std::string error;
        auto reader = openBytes(bytes, error);
        ASSERT_TRUE(reader) << error;
        EXPECT_EQ(brevoxa::format::aedat4Summary(*reader)->outsideSensor, 14u);
        uint64_t count = 0, start = 0, end = 0;
        reader->getEventCount(count);
        reader->getStartTimestamp(start);
        reader->getEndTimestamp(end);
        EXPECT_EQ(count, inside.size());
        // Skipped events don't count for the range: event 0 is gone, so the start is that of event
        // 1, and with the fourth packet empty the end is that of event 29.
        EXPECT_EQ(start, kEpoch + 1);
        EXPECT_EQ(end, kEpoch + 29);
        EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), inside));
        // The window [5, 15) crosses from the first packet into the second and contains the
        // skipped events 9 and 13, so 8 of its 10 events remain.
        EXPECT_TRUE(sameEvents(*reader->readWindow(kEpoch + 5, 10), filterWindow(inside, kEpoch + 5, kEpoch + 15)));
        EXPECT_TRUE(sameEvents(scanAll(*reader, 3).events, inside));
        EXPECT_NE(indexStateOf(bytes).find("14 events outside the 346 x 260 sensor skipped"), std::string::npos);
    }
}

// A packet that does not decompress or verify, under a table that frames
// it rightly: it is skipped and reported at open, the count is that of the
// other packets, and reads deliver them without an error.
TEST(Aedat4, ADamagedPacketIsSkippedAndReportedAtOpen) {
    TempDir dir;
    std::mt19937_64 rng(17);
    std::vector<Event2D> events = sensorStream(rng, 2000, 640, 480);
    std::vector<EventTriggerIn> triggers = {{1, events[100].t, 0}, {0, events[1900].t, 0}};
    // The expected result leaves out events 400 to 799, the second packet of 400, which is the one
    // damaged below.
    std::vector<Event2D> kept(events.begin(), events.begin() + 400);
    kept.insert(kept.end(), events.begin() + 800, events.end());
    for (Codec codec : {Codec::None, Codec::Lz4, Codec::Zstd}) {
        for (bool table : {true, false}) {
            SCOPED_TRACE(std::string(table ? "table, " : "no table, ") + (codec == Codec::None  ? "none"
                                                                          : codec == Codec::Lz4 ? "lz4"
                                                                                                : "zstd"));
            std::vector<uint8_t> file = writerFile(dir, codec, table, events, 400, triggers);
            // The decoding has to come before the damage, since the independent decoder throws on
            // a broken packet; it is needed just for the packet's offset.
            const Decoded d = independentDecode(file);
            const size_t second = size_t(d.packetOffsets[1]);  // its payload
            // The FlatBuffer identifier, or the frame's magic number.
            const size_t at = codec == Codec::None ? second + 8 : second;
            // Changes one byte of the payload and leaves the packet's header alone, so the stream
            // number, the size and the offsets in the table still agree with the file. That is why
            // tableUsed may stay true.
            file[at] ^= 0x55;
            std::string error;
            auto reader = openBytes(file, error);
            ASSERT_TRUE(reader) << error;
            const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
            EXPECT_EQ(s.tableUsed, table);
            EXPECT_EQ(s.damagedPackets, 1u);
            // The report names the packet's header, 8 bytes before the payload offset that the
            // table and packetOffsets use.
            EXPECT_EQ(s.firstDamage.rfind("byte offset " + std::to_string(second - 8) + ": ", 0), 0u) << s.firstDamage;
            uint64_t count = 0;
            reader->getEventCount(count);
            EXPECT_EQ(count, kept.size());
            // The pulses are in a packet of their own on another stream, so losing events 400 to
            // 799 doesn't affect them.
            EXPECT_EQ(reader->getTriggerCount(), 2u);
            EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), kept));
            Scan scan = scanAll(*reader, 5000);
            EXPECT_TRUE(sameEvents(scan.events, kept));
            EXPECT_TRUE(sameTriggers(scan.triggers, triggers));
            EXPECT_NE(indexStateOf(file).find("1 damaged packet skipped (first at byte offset " +
                                              std::to_string(second - 8) + ": "),
                      std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- IMU samples and frames

// Figures of the packets DV wrote (decoded by test/reference/read_reference.py
// too): 13 IMU packets of 130 samples, 3 frame packets of one 346 x 260
// 8-bit grey frame each.
TEST(Aedat4, RealDavis346SampleHasItsImuSamplesAndFrames) {
    // As for the events, the figures must be the same with the table and after a walk over the
    // packets.
    const std::vector<uint8_t> file = readBytes(realSample());
    for (bool table : {true, false}) {
        std::string error;
        auto reader = openBytes(table ? file : withoutTable(file), error);
        ASSERT_TRUE(reader) << error;
        const StreamsSource* side = brevoxa::format::streamsOf(*reader);
        ASSERT_NE(side, nullptr);
        const auto& imu = side->imuSamples();
        ASSERT_EQ(imu.size(), 130u);
        EXPECT_EQ(imu.front().t, 1633953690976628u);
        EXPECT_EQ(imu.back().t, 1633953691105605u);
        EXPECT_FLOAT_EQ(imu.front().temperature, 27.752941f);
        EXPECT_FLOAT_EQ(imu.front().ax, -0.0604248046875f);
        EXPECT_FLOAT_EQ(imu.front().ay, -0.9912109375f);
        EXPECT_FLOAT_EQ(imu.front().az, -0.097412109375f);
        EXPECT_FLOAT_EQ(imu.front().gx, 6.4544673f);
        EXPECT_FLOAT_EQ(imu.front().gz, -0.16784666f);
        const auto& frames = side->frameIndex();
        ASSERT_EQ(frames.size(), 3u);
        const uint64_t times[3] = {1633953690978904u, 1633953691018904u, 1633953691058904u};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[i].t, times[i]);
            // Each frame's time lies within its exposure, 2386 us after the start and 2387 us
            // before the end, an exposure of 4773 us. The three frames are 40000 us apart.
            EXPECT_EQ(frames[i].exposureStart, times[i] - 2386);
            EXPECT_EQ(frames[i].exposureEnd, times[i] + 2387);
            EXPECT_EQ(frames[i].width, 346);
            EXPECT_EQ(frames[i].height, 260);
            EXPECT_EQ(frames[i].bytesPerPixel, 1);
        }
        std::vector<uint8_t> pixels;
        side->readFramePixels(0, pixels);
        ASSERT_EQ(pixels.size(), 346u * 260u);
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 5),
                  (std::vector<uint8_t>{101, 98, 106, 99, 104}));
        const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
        EXPECT_EQ(s.imuSamples, 130u);
        EXPECT_EQ(s.frames, 3u);
        EXPECT_EQ(s.skippedFrames, 0u);
        EXPECT_EQ(s.damagedPackets, 0u);
    }
}

// The offset of the header of the n-th packet of a stream, walking from the
// IOHeader.
size_t nthPacketOf(const std::vector<uint8_t>& file, int32_t stream, int n) {
    uint32_t headerBytes;
    std::memcpy(&headerBytes, file.data() + 14, 4);
    for (size_t at = 18 + headerBytes; at + 8 <= file.size();) {
        int32_t header[2];
        std::memcpy(header, file.data() + at, 8);
        // n counts from 0 and goes down just for packets of the wanted stream, because the second
        // test runs only when the first holds. With n = 1 the first match lowers it to 0 and the
        // second is returned.
        if (header[0] == stream && n-- == 0) return at;
        at += 8 + size_t(header[1]);
    }
    ADD_FAILURE() << "no such packet";
    return 0;
}

// Frames whose fields claim what their packet does not hold: a size past
// the pixels (skipped and noted, never read past them), a negative size
// (skipped), a pixel vector longer than the packet (the packet is damaged).
// The other frames, the IMU samples and the events stay.
TEST(Aedat4, AFrameClaimingMorePixelsThanItsPacketHoldsIsSkippedAndNoted) {
    // The replaced packet will have another length, which moves the packets behind it; a table
    // would then hold wrong offsets, so the test starts from the file without one.
    const std::vector<uint8_t> file = withoutTable(readBytes(realSample()));
    const size_t at = nthPacketOf(file, 1, 1);  // the second frame packet
    int32_t header[2];
    std::memcpy(header, file.data() + at, 8);
    // One mebibyte is well above the 90064 bytes this packet expands to, so a single decompression
    // call is enough. The size is asserted below.
    std::vector<uint8_t> plain(1 << 20);
    LZ4F_dctx* dctx = nullptr;
    ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
    size_t outSize = plain.size(), inSize = size_t(header[1]);
    LZ4F_decompress(dctx, plain.data(), &outSize, file.data() + at + 8, &inSize, nullptr);
    LZ4F_freeDecompressionContext(dctx);
    plain.resize(outSize);
    ASSERT_EQ(plain.size(), 90064u);
    // Where a field of the Frame table lies (slot: its place in the schema).
    uint32_t root;
    std::memcpy(&root, plain.data() + 4, 4);
    // The plain bytes still begin with the 4-byte size prefix, so the root offset is at 4 and
    // counts from there.
    const size_t table = 4 + root;
    int32_t back;
    std::memcpy(&back, plain.data() + table, 4);
    // Finds a field through the vtable, which lies back bytes before the table. It has no case for
    // a missing field, so it is for fields this packet is known to contain.
    auto fieldAt = [&](int slot) {
        uint16_t offset;
        std::memcpy(&offset, plain.data() + table - back + 4 + 2 * slot, 2);
        return table + offset;
    };
    uint32_t toPixels;
    std::memcpy(&toPixels, plain.data() + fieldAt(10), 4);
    // The pixel field holds a reference relative to itself; following it leads to the vector's
    // count, which the last case overwrites.
    const size_t pixelCount = fieldAt(10) + toPixels;

    struct Case {
        size_t where;
        std::vector<uint8_t> value;
        const char* note;  // "" when the packet is damaged instead
    };
    // Values are little-endian bytes written over the field: FF 7F makes the height 32767, and 346
    // x 32767 = 11337382; A6 FE is -346 as a signed 16-bit width; the last sets the pixel count to
    // 2147483647, which no longer fits in the packet.
    const std::vector<Case> cases = {
        {fieldAt(7), {0xFF, 0x7F}, "frame of 346 x 32767 claims 11337382 bytes of pixels, its packet holds 89960"},
        {fieldAt(6), {0xA6, 0xFE}, "frame of -346 x 260 pixels"},
        {pixelCount, {0xFF, 0xFF, 0xFF, 0x7F}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::vector<uint8_t> patched = plain;
        std::copy(c.value.begin(), c.value.end(), patched.begin() + ptrdiff_t(c.where));
        std::vector<uint8_t> packed(LZ4F_compressFrameBound(patched.size(), nullptr));
        packed.resize(LZ4F_compressFrame(packed.data(), packed.size(), patched.data(), patched.size(), nullptr));
        // The new file is put together from the bytes before the packet, a header with the new
        // size, the recompressed body, and the bytes after the old packet.
        std::vector<uint8_t> bytes(file.begin(), file.begin() + ptrdiff_t(at));
        const int32_t newHeader[2] = {1, int32_t(packed.size())};
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(newHeader),
                     reinterpret_cast<const uint8_t*>(newHeader) + 8);
        bytes.insert(bytes.end(), packed.begin(), packed.end());
        bytes.insert(bytes.end(), file.begin() + ptrdiff_t(at + 8 + size_t(header[1])), file.end());

        std::string error;
        auto reader = openBytes(bytes, error);
        ASSERT_TRUE(reader) << error;
        const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
        const StreamsSource& side = *brevoxa::format::streamsOf(*reader);
        ASSERT_EQ(side.frameIndex().size(), 2u);
        // With the second frame gone, index 1 is the third frame of the recording, which its time
        // confirms. Its pixels must still be found although the bytes in front of it have changed
        // length.
        EXPECT_EQ(side.frameIndex()[1].t, 1633953691058904u);
        std::vector<uint8_t> pixels;
        side.readFramePixels(1, pixels);
        EXPECT_EQ(pixels.size(), 346u * 260u);
        EXPECT_EQ(side.imuSamples().size(), 130u);
        uint64_t count = 0;
        reader->getEventCount(count);
        EXPECT_EQ(count, 117667u);
        const std::string state = indexStateOf(bytes);
        // The first two cases lose one frame of a packet that is otherwise valid; in the last the
        // FlatBuffer itself fails to verify, so the loss is reported as a damaged packet and not
        // as a skipped frame.
        if (*c.note) {
            EXPECT_EQ(s.skippedFrames, 1u);
            EXPECT_EQ(s.damagedPackets, 0u);
            EXPECT_EQ(s.firstFrameSkip, "byte offset " + std::to_string(at) + ": " + c.note);
            EXPECT_NE(state.find("1 frame skipped (first at byte offset " + std::to_string(at) + ": " + c.note + ")"),
                      std::string::npos)
                << state;
        } else {
            EXPECT_EQ(s.skippedFrames, 0u);
            EXPECT_EQ(s.damagedPackets, 1u);
            EXPECT_NE(s.firstDamage.find("frame packet does not verify"), std::string::npos) << s.firstDamage;
        }
    }
}

// A size-prefixed FRME FlatBuffer of one frame, laid out by hand as DV's
// schema places the fields (timestamp, exposure start/end, format, size,
// pixels; the rest absent).
std::vector<uint8_t> framePacket(int64_t t, int8_t format, int16_t width, int16_t height,
                                 const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> b(80);
    // Writes as many bytes as the type of value has, so callers must pass the exact field type.
    // The address is taken anew on each call, which keeps it valid after the vector has grown.
    auto put = [&b](size_t at, auto value) { std::memcpy(b.data() + at, &value, sizeof value); };
    put(4, uint32_t(40 - 4));  // to the root table at 40
    std::memcpy(b.data() + 8, "FRME", 4);
    // vtable at 12: its size, the table's, then the 11 fields' offsets.
    const uint16_t vtable[13] = {26, 40, 16, 0, 0, 24, 32, 12, 4, 6, 0, 0, 8};
    // The size 26 is 4 + 2 * 11. Each entry is a distance from the table at 40 and has to match a
    // put below: 16 leads to the time at 56, 24 and 32 to the exposure at 64 and 72, 12 to the
    // format at 52, 4 and 6 to the size at 44 and 46, and 8 to the pixel reference at 48. Zeros
    // are absent fields.
    std::memcpy(b.data() + 12, vtable, sizeof vtable);
    put(40, int32_t(40 - 12));
    put(44, width);
    put(46, height);
    put(48, uint32_t(80 - 48));  // to the pixel vector
    put(52, format);
    put(56, t);
    put(64, t - 10);  // exposure start
    put(72, t + 10);  // exposure end
    const uint32_t n = uint32_t(pixels.size());
    // The vector starts at 80, where the reference written at 48 points: first its count, then the
    // pixels.
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    b.insert(b.end(), pixels.begin(), pixels.end());
    b.resize((b.size() + 3) / 4 * 4);
    // Has to come last, because it states the length after the pixels and the padding, without its
    // own 4 bytes. For 12 pixels the buffer is 80 + 4 + 12 = 96 bytes and the prefix 92.
    put(0, uint32_t(b.size() - 4));
    return b;
}

// Frames of each pixel format: 16-bit grey reads as little-endian samples;
// colour, and a 16-bit frame whose bytes hold only half its samples, are
// skipped and noted.
TEST(Aedat4, FramesReadByTheirPixelFormat) {
    TempDir dir;
    std::vector<Event2D> events = {{kEpoch, 1, 2, 1}, {kEpoch + 50, 3, 4, 0}};
    std::vector<uint8_t> base = writerFile(dir, Codec::None, false, events, 10);
    // Stream 1 (the triggers, here none) described as frames.
    const std::string was = ">TRIG<", now = ">FRME<";
    auto it = std::search(base.begin(), base.end(), was.begin(), was.end());
    ASSERT_NE(it, base.end());
    std::copy(now.begin(), now.end(), it);
    std::vector<uint8_t> twelve(12), twentyFour(24);
    // The largest value is 23 * 11 = 253, so no byte wraps and all 24 differ; a shifted or swapped
    // read would show.
    for (size_t i = 0; i < twentyFour.size(); ++i) twentyFour[i] = uint8_t(i * 11);
    for (size_t i = 0; i < twelve.size(); ++i) twelve[i] = uint8_t(200 + i);
    struct Case {
        int8_t format;
        const std::vector<uint8_t>& pixels;
        const char* skipped;  // "" when read
    };
    // Each frame is 4 x 3, so format 0 needs 12 bytes and format 2 needs 24. The last case offers
    // format 2 just 12 bytes, and its note gives both numbers.
    const Case cases[] = {
        {0, twelve, ""},
        {2, twentyFour, ""},
        {16, twentyFour, "frame format 16 (colour or unknown) is not read"},
        {2, twelve, "frame of 4 x 3 claims 24 bytes of pixels, its packet holds 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        std::vector<uint8_t> file = base;
        const std::vector<uint8_t> packet = framePacket(int64_t(kEpoch + 20), c.format, 4, 3, c.pixels);
        const int32_t header[2] = {1, int32_t(packet.size())};
        // The offset of the packet's header, taken before it is appended; the note about a skipped
        // frame names it.
        const size_t at = file.size();
        file.insert(file.end(), reinterpret_cast<const uint8_t*>(header), reinterpret_cast<const uint8_t*>(header) + 8);
        file.insert(file.end(), packet.begin(), packet.end());
        std::string error;
        auto reader = openBytes(file, error);
        ASSERT_TRUE(reader) << error;
        const Aedat4Summary& s = *brevoxa::format::aedat4Summary(*reader);
        const StreamsSource& side = *brevoxa::format::streamsOf(*reader);
        // Holds for the skipped frames too: the packet itself is well formed, and a frame that
        // can't be read is noted without being called damage.
        EXPECT_EQ(s.damagedPackets, 0u) << s.firstDamage;
        if (*c.skipped) {
            EXPECT_TRUE(side.frameIndex().empty());
            EXPECT_EQ(s.firstFrameSkip, "byte offset " + std::to_string(at) + ": " + c.skipped);
            continue;
        }
        ASSERT_EQ(side.frameIndex().size(), 1u);
        const auto& f = side.frameIndex()[0];
        EXPECT_EQ(f.t, kEpoch + 20);
        EXPECT_EQ(f.exposureStart, kEpoch + 10);
        EXPECT_EQ(f.exposureEnd, kEpoch + 30);
        EXPECT_EQ(f.width, 4);
        EXPECT_EQ(f.height, 3);
        EXPECT_EQ(f.bytesPerPixel, c.format == 2 ? 2 : 1);
        std::vector<uint8_t> pixels;
        side.readFramePixels(0, pixels);
        EXPECT_EQ(pixels, c.pixels);
    }
}

}  // namespace
