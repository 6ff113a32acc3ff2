// Round trips through the recording format: what is written is what every
// reader operation gives back.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "format/own/format_reader.h"
#include "format/own/format_writer.h"
#include "format/own/recording_writer.h"
#include "format_test_util.h"

using namespace format_test;
using brevoxa::EvFileReader;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct StreamCase {
    const char* name;
    size_t events;
    bool wide;
    bool footer;
    bool threadedWriter;
    uint32_t eventsPerBlock;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class FormatRoundTrip : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FormatRoundTrip, WindowsAndSequentialReadsGiveBackTheStream) {
    const StreamCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("stream.bvx");
    std::mt19937_64 rng(c.events * 31 + c.wide);
    std::vector<Event2D> events = randomStream(rng, c.events, 1000, c.wide);
    std::vector<EventTriggerIn> triggers;
    const uint64_t first = events.empty() ? 0 : events.front().t;
    const uint64_t last = events.empty() ? 0 : events.back().t;
    for (int i = 0; i < 25 && !events.empty(); ++i)
        triggers.push_back(EventTriggerIn{int16_t(i % 2), first + (last - first) * uint64_t(i) / 25, int16_t(i * 7)});

    if (c.threadedWriter) {
        brevoxa::driver::RecordingWriter writer(path, 1280, 720, "round trip");
        size_t at = 0, tr = 0;
        while (at < events.size()) {
            size_t n = std::min<size_t>(events.size() - at, 1 + rng() % 5000);
            while (tr < triggers.size() && triggers[tr].t <= events[at].t) writer.addTrigger(triggers[tr++]);
            writer.addEvents(events.data() + at, events.data() + at + n);
            at += n;
        }
        while (tr < triggers.size()) writer.addTrigger(triggers[tr++]);
        writer.finish();
        EXPECT_EQ(writer.eventsWritten(), events.size());
        EXPECT_EQ(writer.error(), "");
    } else {
        brevoxa::format::FormatFileWriter writer(path, 1280, 720, "round trip", {}, {}, c.eventsPerBlock);
        writer.addEvents(events.data(), events.size());
        for (const auto& t : triggers) writer.addTrigger(t);
        writer.finish(c.footer);
    }

    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader && reader->isOpen());
    uint64_t start = 1, end = 1, count = 0;
    reader->getStartTimestamp(start);
    reader->getEndTimestamp(end);
    reader->getEventCount(count);
    EXPECT_EQ(start, first);
    EXPECT_EQ(end, last);
    EXPECT_EQ(count, events.size());
    EXPECT_EQ(reader->getTriggerCount(), triggers.size());
    EXPECT_EQ(reader->getWidth(), 1280);
    EXPECT_EQ(reader->getHeight(), 720);

    // Windows anywhere, of any length, also past either end.
    for (int i = 0; i < 300; ++i) {
        uint64_t from, duration;
        switch (i % 4) {
            case 0:
                from = first + rng() % (last - first + 2);
                duration = rng() % 50000;
                break;
            case 1:
                from = events[rng() % events.size()].t;
                duration = 1 + rng() % 3;
                break;
            case 2:
                from = rng() % (last + 10);
                duration = kMax - rng() % 3;
                break;
            default:
                from = first + rng() % (last - first + 1);
                duration = (last - first) / (1 + rng() % 4);
                break;
        }
        uint64_t hiExclusive = duration > kMax - from ? kMax : from + duration;
        auto got = reader->readWindow(from, duration);
        ASSERT_TRUE(got);
        ASSERT_TRUE(sameEvents(*got, filterWindow(events, from, hiExclusive)))
            << "window " << from << " + " << duration << ": " << got->size() << " events";
    }

    // Sequential reads of random steps cover every event once, triggers in order.
    std::vector<EventTriggerIn> seen;
    uint32_t id = reader->addTriggerInCallback([&](const EventTriggerIn& t) { seen.push_back(t); });
    ASSERT_NE(id, 0u);
    reader->seek(start);
    std::vector<Event2D> sequential;
    uint64_t position = reader->currentTimestamp();
    EXPECT_EQ(position, start);
    while (!reader->atEnd()) {
        uint64_t step = 1 + rng() % (uint64_t(1) << (rng() % 42));  // log-uniform
        auto batch = reader->readNext(step);
        ASSERT_TRUE(batch);
        uint64_t now = reader->currentTimestamp();
        EXPECT_EQ(now, std::min(position + step, last + 1));
        for (const Event2D& e : *batch) ASSERT_TRUE(e.t >= position && e.t < now);
        sequential.insert(sequential.end(), batch->begin(), batch->end());
        position = now;
    }
    EXPECT_TRUE(sameEvents(sequential, events));
    ASSERT_EQ(seen.size(), triggers.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].t, triggers[i].t);
        EXPECT_EQ(seen[i].p, triggers[i].p);
        EXPECT_EQ(seen[i].id, triggers[i].id);
    }
    EXPECT_TRUE(reader->removeTriggerInCallback(id));
}

INSTANTIATE_TEST_SUITE_P(Streams, FormatRoundTrip,
                         ::testing::Values(StreamCase{"compact", 200000, false, true, false, 32768},
                                           StreamCase{"wide", 20000, true, true, false, 32768},
                                           StreamCase{"small_blocks_no_footer", 5000, false, false, false, 7},
                                           StreamCase{"single_block", 300, false, true, false, 32768},
                                           StreamCase{"threaded_writer", 300000, false, true, true, 32768}),
                         [](const auto& info) { return std::string(info.param.name); });

// The format's own reader, which takes the format's whole 64-bit time axis,
// or (throughReaderEntry) the driver's reader entry, which refuses times
// past 2^53.
std::unique_ptr<EvFileReader> writeAndOpen(const TempDir& dir, const brevoxa_sim::FixtureRecording& f,
                                           bool throughReaderEntry = true) {
    static int n = 0;
    std::string path = dir.file("fixture" + std::to_string(n++) + ".bvx");
    brevoxa_sim::writeFixtureRecording(path, f);
    if (throughReaderEntry) return EvFileReader::createFileReader(path);
    std::string error;
    return brevoxa::format::openRecordingReader(brevoxa::format::openFileSource(path, error), error);
}

TEST(FormatReader, PositionIsTheEndOfWhatWasReadCappedAtTheEnd) {
    TempDir dir;
    brevoxa_sim::FixtureRecording f;
    f.events = {{100, 1, 1, 1}, {150, 2, 2, 0}, {200, 3, 3, 1}};
    auto r = writeAndOpen(dir, f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->currentTimestamp(), 100u);
    struct Step {
        uint64_t duration;
        size_t events;
        uint64_t position;
        bool atEnd;
    };
    for (const Step& s : {Step{50, 1, 150, false}, Step{0, 0, 150, false}, Step{50, 1, 200, false},
                          Step{1000, 1, 201, true}, Step{1000, 0, 201, true}}) {
        auto got = r->readNext(s.duration);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), s.events);
        EXPECT_EQ(r->currentTimestamp(), s.position);
        EXPECT_EQ(r->atEnd(), s.atEnd);
    }
    EXPECT_TRUE(r->seek(120));
    EXPECT_FALSE(r->atEnd());
    EXPECT_EQ(r->readNext(kMax)->size(), 2u);  // a duration past 2^64 saturates
    EXPECT_EQ(r->currentTimestamp(), 201u);
    EXPECT_EQ(r->readWindow(150, 51)->size(), 2u);  // whatever the position
}

TEST(FormatReader, RecordedRangeAndSizeAreReportedAsWritten) {
    TempDir dir;
    struct Case {
        const char* name;
        uint16_t width, height;
        std::vector<Event2D> events;
        std::optional<uint64_t> startUs, endUs;
        bool footer;
        uint64_t start, end, steps;
    };
    const std::vector<Case> cases = {
        {"end_before_start", 640, 480, {{3000, 1, 1, 1}}, 5000, 1000, true, 5000, 1000, 1},
        {"empty", 640, 480, {}, {}, {}, true, 0, 0, 0},
        {"empty_without_footer", 640, 480, {}, {}, {}, false, 0, 0, 0},
        {"range_without_events", 320, 240, {}, 0, 100000, true, 0, 100000, 4},
        {"zero_width", 0, 480, {{7, 1, 1, 1}}, {}, {}, true, 7, 7, 1},
        {"zero_height_no_footer", 640, 0, {{7, 1, 1, 1}, {9, 1, 1, 1}}, {}, {}, false, 7, 9, 1},
        {"only_start_given", 640, 480, {{10, 1, 1, 1}, {20, 1, 1, 1}}, 2, {}, true, 2, 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brevoxa_sim::FixtureRecording f;
        f.width = c.width;
        f.height = c.height;
        f.events = c.events;
        f.startUs = c.startUs;
        f.endUs = c.endUs;
        f.withFooter = c.footer;
        auto r = writeAndOpen(dir, f);
        ASSERT_TRUE(r && r->isOpen());
        uint64_t start = 1, end = 1, count = 1;
        r->getStartTimestamp(start);
        r->getEndTimestamp(end);
        r->getEventCount(count);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(count, c.events.size());
        EXPECT_EQ(r->getWidth(), c.width);
        EXPECT_EQ(r->getHeight(), c.height);
        // Sequential reading in 33333 us steps walks the range and every event.
        r->seek(std::min(start, end));
        uint64_t steps = 0;
        size_t seen = 0;
        while (!r->atEnd() && steps < 10) {
            seen += r->readNext(33333)->size();
            ++steps;
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(seen, c.events.size());
    }
}

TEST(FormatReader, OddEventsRoundTripInFileOrder) {
    TempDir dir;
    brevoxa_sim::FixtureRecording f;
    // Out of order, polarity 3, coordinates on and past the sensor edge,
    // the largest time.
    f.events = {{500, 639, 479, 3}, {100, 640, 0, 0}, {100, 65535, 65535, 255},
                {kMax, 1, 2, 1},    {0, 0, 0, 1},     {300, 5, 5, 0}};
    EXPECT_FALSE(writeAndOpen(dir, f));  // past 2^53: not exact in JavaScript
    auto r = writeAndOpen(dir, f, false);
    ASSERT_TRUE(r);
    uint64_t start = 1, end = 1;
    r->getStartTimestamp(start);
    r->getEndTimestamp(end);
    EXPECT_EQ(start, 500u);  // first and last in file order
    EXPECT_EQ(end, 300u);
    EXPECT_TRUE(sameEvents(*r->readWindow(0, kMax), filterWindow(f.events, 0, kMax)));
    EXPECT_TRUE(sameEvents(*r->readWindow(100, 201), filterWindow(f.events, 100, 301)));
    auto top = r->readWindow(kMax - 5, 100);
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ(top->front().t, kMax);
    EXPECT_EQ(r->readWindow(kMax, 1)->size(), 1u);
    // From the smallest time, sequential reading reaches every event,
    // the one at the largest time too.
    EXPECT_EQ(r->currentTimestamp(), 0u);
    std::vector<Event2D> all = readAllSequential(*r, kMax / 3);
    EXPECT_EQ(all.size(), f.events.size());
    EXPECT_TRUE(r->atEnd());
}

TEST(FormatReader, TriggerCallbacksRunInsideReadNextOnlyForTheRangeRead) {
    TempDir dir;
    brevoxa_sim::FixtureRecording f;
    f.events = {{0, 1, 1, 1}, {100000, 1, 1, 1}};
    f.triggers = {{1, 10, 3}, {0, 20, 3}, {1, 40000, 200}, {1, 99999, -1}};
    auto r = writeAndOpen(dir, f);
    ASSERT_TRUE(r);
    std::vector<EventTriggerIn> a, b;
    const std::thread::id caller = std::this_thread::get_id();
    uint32_t idA = r->addTriggerInCallback([&](const EventTriggerIn& t) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        a.push_back(t);
    });
    uint32_t idB = 0;
    idB = r->addTriggerInCallback([&](const EventTriggerIn& t) {
        b.push_back(t);
        r->removeTriggerInCallback(idB);  // removing itself from inside
    });
    EXPECT_NE(idA, idB);
    r->readWindow(0, kMax);
    EXPECT_TRUE(a.empty());
    r->readNext(30);  // [0, 30): both polarities
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].p, 0);
    EXPECT_EQ(a[1].t, 20u);
    EXPECT_EQ(b.size(), 1u);
    r->readNext(40000 - 30);  // ends just before the trigger at 40000
    EXPECT_EQ(a.size(), 2u);
    r->readNext(1);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].id, 200);
    EXPECT_TRUE(r->removeTriggerInCallback(idA));
    EXPECT_FALSE(r->removeTriggerInCallback(idA));
    r->readNext(kMax);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(b.size(), 1u);
}

TEST(FormatWriter, ThreadedWriterKeepsEveryEventOfAFastProducer) {
    TempDir dir;
    const std::string path = dir.file("fast.bvx");
    const size_t batches = 2000, perBatch = 2500;
    {
        brevoxa::driver::RecordingWriter writer(path, 1280, 720, "fast producer");
        std::thread producer([&] {
            std::vector<Event2D> batch(perBatch);
            for (size_t b = 0; b < batches; ++b) {
                for (size_t i = 0; i < perBatch; ++i) {
                    size_t n = b * perBatch + i;
                    batch[i] = Event2D{n / 50, uint16_t(n % 1280), uint16_t(n % 720), uint8_t(n & 1)};
                }
                writer.addEvents(batch.data(), batch.data() + batch.size());
            }
        });
        producer.join();
        writer.finish();
        writer.finish();  // idempotent
        EXPECT_EQ(writer.eventsWritten(), batches * perBatch);
    }
    auto r = EvFileReader::createFileReader(path);
    ASSERT_TRUE(r);
    uint64_t count = 0;
    r->getEventCount(count);
    EXPECT_EQ(count, batches * perBatch);
    auto all = r->readWindow(0, kMax);
    ASSERT_EQ(all->size(), batches * perBatch);
    for (size_t n = 0; n < all->size(); n += 997)
        ASSERT_TRUE(sameEvent((*all)[n], Event2D{n / 50, uint16_t(n % 1280), uint16_t(n % 720), uint8_t(n & 1)}));
}

TEST(FormatWriter, UnwritablePathThrowsReadably) {
    try {
        brevoxa::driver::RecordingWriter writer("/nonexistent-dir/x.bvx", 10, 10, "x");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.bvx"), std::string::npos);
    }
}

}  // namespace
