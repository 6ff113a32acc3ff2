// Playback arithmetic, painting and the timeline scan, without Node.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/playback_logic.h"

namespace {

using namespace brevoxa_native;

using brevoxa::Event2D;
using brevoxa::EventTriggerIn;

constexpr uint64_t kSecond = 1000000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PlaybackClock, FrameAdvanceBySpeed) {
    const struct {
        double speed;
        uint64_t advanceUs;
    } cases[] = {
        {1.0, 33333},     {2.0, 66666},     {0.5, 16667},  // half rounds away from zero
        {99.99, 3332967}, {100.0, 3333300}, {250.0, 3333300}, {kNaN, 3333300}, {kInf, 3333300},
        {0.00002, 1},     {0.00001, 1},     {0.0, 1},         {-3.0, 1},       {-kInf, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(frameAdvanceUs(c.speed), c.advanceUs) << "speed " << c.speed;
}

TEST(PlaybackClock, StoredSpeedAndWindow) {
    EXPECT_DOUBLE_EQ(playbackSpeedFor(0.0), 0.00001);
    EXPECT_DOUBLE_EQ(playbackSpeedFor(-kInf), 0.00001);
    EXPECT_DOUBLE_EQ(playbackSpeedFor(2.5), 2.5);
    EXPECT_DOUBLE_EQ(playbackSpeedFor(1000.0), 100.0);
    EXPECT_DOUBLE_EQ(playbackSpeedFor(kNaN), 100.0);

    const struct {
        double value;
        uint64_t windowUs;
    } windows[] = {{0.0, 1},         {0.5, 1},       {250.7, 250},         {-4.0, 1},
                   {kNaN, 1},        {-kInf, 1},     {5000000.0, 5000000}, {6e6, 5000000},
                   {1e300, 5000000}, {kInf, 5000000}};
    for (const auto& w : windows) EXPECT_EQ(accumulationWindowFor(w.value), w.windowUs) << "value " << w.value;
}

TEST(PlaybackClock, CurrentWindowIsTheSmallerOfAskedAndAdaptive) {
    EXPECT_EQ(currentWindowUs(33333, 33333), 33333u);
    EXPECT_EQ(currentWindowUs(10, 33333), 10u);
    EXPECT_EQ(currentWindowUs(33333, 1000), 1000u);
    EXPECT_EQ(currentWindowUs(0, 5), 1u);
    EXPECT_EQ(currentWindowUs(33333, 0), 1u);
    EXPECT_EQ(currentWindowUs(10000000, 6000000), 5000000u);
}

TEST(PlaybackClock, AdaptiveWindowShrinksFastAndGrowsSlowly) {
    // A pass of twice the period halves the target; 65 % of the gap is taken.
    EXPECT_EQ(nextAdaptiveWindowUs(33333, 66666, 33333, 33333), 22500u);  // llround(22499.775)
    // A pass of 1 us wants far more than asked: stays at the cap.
    EXPECT_EQ(nextAdaptiveWindowUs(33333, 1, 33333, 33333), 33333u);
    // Growing back: 20 % of the gap towards the target.
    EXPECT_EQ(nextAdaptiveWindowUs(1000, 1000, 33333, 1000), 7467u);  // 1000 + 32333 * 0.2
    // A window asked of 1 us stays 1.
    EXPECT_EQ(nextAdaptiveWindowUs(1, 5, 1, 1), 1u);
    EXPECT_EQ(nextAdaptiveWindowUs(1, 1, 1, 1), 1u);
    // A previous value above the cap counts as the cap.
    EXPECT_EQ(nextAdaptiveWindowUs(1000, 1, 2000, 900000), 2000u);
    // A zero elapsed time counts as 1 us.
    EXPECT_EQ(nextAdaptiveWindowUs(33333, 0, 33333, 33333), 33333u);
}

TEST(PlaybackClock, AdaptiveWindowSettlesWhereAFrameFitsThePeriod) {
    // Rendering costs 3 us per us of window: the window that fits is 11111.
    uint64_t adaptive = 33333;
    for (int frame = 0; frame < 60; ++frame) {
        const uint64_t window = currentWindowUs(33333, adaptive);
        adaptive = nextAdaptiveWindowUs(window, window * 3, 33333, adaptive);
    }
    EXPECT_NEAR(static_cast<double>(adaptive), 11111.0, 2.0);
}

TEST(PlaybackRender, SeekTargets) {
    const PlaybackRange oneToNine{1 * kSecond, 9 * kSecond};
    const PlaybackRange fromZero{0, 9 * kSecond};
    const PlaybackRange instant{5, 5};
    const struct {
        PlaybackRange range;
        uint64_t value;
        uint64_t target;
    } cases[] = {
        {oneToNine, kSecond / 2, 1500000},  // below the start: counts from it
        {oneToNine, 2 * kSecond, 2 * kSecond},
        {oneToNine, 0, 1 * kSecond},
        {oneToNine, 1 * kSecond, 1 * kSecond},      // exactly the start: a time, not an offset
        {oneToNine, kSecond - 1, 2 * kSecond - 1},  // just below it: an offset
        {oneToNine, 20 * kSecond, 9 * kSecond},
        {oneToNine, UINT64_MAX, 9 * kSecond},
        {fromZero, kSecond / 2, kSecond / 2},
        {fromZero, 20 * kSecond, 9 * kSecond},
        {instant, 3, 5},
        {PlaybackRange{UINT64_MAX - 10, UINT64_MAX}, UINT64_MAX - 11, UINT64_MAX},  // no overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seekTargetUs(c.range, c.value), c.target)
            << c.range.startUs << ".." << c.range.endUs << " seek " << c.value;
    }
}

TEST(PlaybackRender, WindowRaisedToStartAndCutAtEnd) {
    const PlaybackRange range{1000, 100000};
    const struct {
        uint64_t from, duration, expectFrom, expectLength;
    } cases[] = {
        {0, 33333, 1000, 33333},    {50000, 33333, 50000, 33333}, {99000, 33333, 99000, 1000},
        {100000, 33333, 100000, 0}, {200000, 33333, 200000, 0},   {5000, 0, 5000, 0},
    };
    for (const auto& c : cases) {
        const WindowCut cut = cutRenderWindow(range, c.from, c.duration);
        EXPECT_EQ(cut.fromUs, c.expectFrom) << "from " << c.from;
        EXPECT_EQ(cut.lengthUs, c.expectLength) << "from " << c.from;
    }
    // Without a range nothing is ever read.
    EXPECT_EQ(cutRenderWindow(PlaybackRange{}, 0, 33333).lengthUs, 0u);
}

TEST(PlaybackRender, AReadReachingTheEndTakesTheEndItself) {
    const PlaybackRange range{1000, 100000};
    const struct {
        PlaybackRange range;
        uint64_t from, length, read;
    } cases[] = {
        {range, 1000, 33333, 33333},  // short of the end
        {range, 99000, 1000, 1001},   // reaches the end
        {range, 1000, 99000, 99001},  // the whole recording in one read
        {range, 100000, 0, 0},        // starts at the end: nothing
        {range, 200000, 0, 0},
        {PlaybackRange{5000, 5000}, 5000, 0, 1},                    // one instant: read at it
        {PlaybackRange{}, 0, 0, 0},                                 // no range: nothing
        {PlaybackRange{0, UINT64_MAX}, 0, UINT64_MAX, UINT64_MAX},  // saturates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readLengthUs(c.range, c.from, c.length), c.read) << "from " << c.from << " length " << c.length;
    }
}

TEST(PlaybackRender, RenderAtIsStampedWithTheWindowEnd) {
    const PlaybackRange range{1 * kSecond, 9 * kSecond};
    const uint64_t end = 9 * kSecond;
    auto at = [&](uint64_t t) { return renderAtRequest(range, t, 33333); };
    EXPECT_EQ(at(2 * kSecond).fromUs, 2 * kSecond);
    EXPECT_EQ(at(2 * kSecond).frameTimestampUs, 2 * kSecond + 33333);
    EXPECT_EQ(at(2 * kSecond).cursorUs, 2 * kSecond + 33333);
    EXPECT_EQ(at(0).fromUs, 1 * kSecond);  // before the start renders at the start
    EXPECT_EQ(at(end - 1000).frameTimestampUs, end);
    EXPECT_EQ(at(end - 33333).frameTimestampUs, end);  // exactly one window left
    EXPECT_EQ(at(end).fromUs, end);
    EXPECT_EQ(at(end).frameTimestampUs, end);
    const RenderRequest none = renderAtRequest(PlaybackRange{}, 700, 33333);
    EXPECT_EQ(none.fromUs, 700u);
    EXPECT_EQ(none.frameTimestampUs, 0u);
    EXPECT_EQ(none.cursorUs, 0u);
}

TEST(PlaybackRender, StepsForwardAndBack) {
    const PlaybackRange range{1 * kSecond, 2 * kSecond};
    const uint64_t w = 33333;
    const uint64_t a = 66666;

    const auto forward = stepForwardRequest(range, 1500000, w, a);
    ASSERT_TRUE(forward.has_value());
    EXPECT_EQ(forward->fromUs, 1500000u);
    EXPECT_EQ(forward->durationUs, w);
    EXPECT_EQ(forward->frameTimestampUs, 1566666u);
    EXPECT_EQ(forward->cursorUs, 1566666u);
    // The step back from there shows the same window, stamped with its start.
    const RenderRequest back = stepBackRequest(range, forward->cursorUs, w, a);
    EXPECT_EQ(back.fromUs, 1500000u);
    EXPECT_EQ(back.frameTimestampUs, 1500000u);

    EXPECT_TRUE(stepForwardRequest(range, 2 * kSecond - w - 1, w, a).has_value());
    EXPECT_FALSE(stepForwardRequest(range, 2 * kSecond - w, w, a).has_value());  // rest no longer than W
    EXPECT_FALSE(stepForwardRequest(range, 2 * kSecond, w, a).has_value());
    EXPECT_FALSE(stepForwardRequest(PlaybackRange{}, 0, w, a).has_value());
    // A cursor below the start steps from the start; a near end step is cut.
    EXPECT_EQ(stepForwardRequest(range, 0, w, a)->fromUs, 1 * kSecond);
    EXPECT_EQ(stepForwardRequest(range, 2 * kSecond - 40000, w, a)->cursorUs, 2 * kSecond);

    EXPECT_EQ(stepBackRequest(range, 1 * kSecond + a, w, a).fromUs, 1 * kSecond);  // S + A not below C
    EXPECT_EQ(stepBackRequest(range, 1 * kSecond + a + 1, w, a).fromUs, 1 * kSecond + 1);
    EXPECT_EQ(stepBackRequest(range, 1 * kSecond, w, a).fromUs, 1 * kSecond);
    EXPECT_EQ(stepBackRequest(range, 10, w, a).fromUs, 1 * kSecond);
}

TEST(PlaybackRender, ClockFrames) {
    const PlaybackRange range{0, 1 * kSecond};
    // Speed 1: the window and the advance are one frame.
    auto frame = clockFrameFor(range, 0, 33333, 33333);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->lengthUs, 33333u);
    EXPECT_EQ(frame->newCursorUs, 33333u);
    EXPECT_FALSE(frame->reachesEnd);
    // Speed 2: twice the advance, still one window.
    frame = clockFrameFor(range, 100000, 66666, 33333);
    EXPECT_EQ(frame->lengthUs, 33333u);
    EXPECT_EQ(frame->newCursorUs, 166666u);
    // Less than one advance left: the last frame reads all of it and ends.
    frame = clockFrameFor(range, kSecond - 50000, 66666, 33333);
    EXPECT_EQ(frame->fromUs, kSecond - 50000);
    EXPECT_EQ(frame->lengthUs, 50000u);
    EXPECT_EQ(frame->newCursorUs, kSecond);
    EXPECT_TRUE(frame->reachesEnd);
    // Exactly one advance left: a regular frame that reaches the end.
    frame = clockFrameFor(range, kSecond - 33333, 33333, 1000);
    EXPECT_EQ(frame->lengthUs, 1000u);
    EXPECT_TRUE(frame->reachesEnd);
    // Speed 100 jumps to the end of a one-second recording at once.
    frame = clockFrameFor(range, 0, 3333300, 33333);
    EXPECT_EQ(frame->lengthUs, kSecond);
    EXPECT_TRUE(frame->reachesEnd);
    EXPECT_FALSE(clockFrameFor(range, kSecond, 33333, 33333).has_value());
    EXPECT_FALSE(clockFrameFor(PlaybackRange{}, 0, 33333, 33333).has_value());
    EXPECT_EQ(clockFrameFor(PlaybackRange{500, 1000}, 10, 100, 100)->fromUs, 500u);

    // A one-second recording at speed 1 plays in 31 frames (30 full ones).
    uint64_t cursor = 0;
    int frames = 0;
    for (auto f = clockFrameFor(range, cursor, 33333, 33333); f; f = clockFrameFor(range, cursor, 33333, 33333)) {
        cursor = f->newCursorUs;
        ++frames;
        ASSERT_LT(frames, 100);
    }
    EXPECT_EQ(frames, 31);
    EXPECT_EQ(cursor, kSecond);
}

TEST(PlaybackFrame, PaintRules) {
    std::vector<uint8_t> frame(4 * 3, 0);
    const std::vector<Event2D> events = {
        {10, 0, 0, 1}, {11, 1, 0, 0}, {12, 2, 0, 3},          // 2, 1, polarity 3 paints 2
        {13, 3, 2, 1}, {14, 3, 2, 0},                         // later one wins
        {15, 4, 0, 1}, {16, 0, 3, 1}, {17, 65535, 65535, 1},  // outside: counted, not painted
    };
    EXPECT_EQ(paintPlaybackEvents(frame, 4, 3, &events), events.size());
    const std::vector<uint8_t> expected = {2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(frame, expected);

    std::vector<Event2D> none;
    EXPECT_EQ(paintPlaybackEvents(frame, 4, 3, &none), 0u);
    EXPECT_EQ(paintPlaybackEvents(frame, 4, 3, nullptr), 0u);
    std::vector<uint8_t> empty;
    EXPECT_EQ(paintPlaybackEvents(empty, 4, 3, &events), 0u);
    std::vector<uint8_t> tooSmall(5, 0);
    EXPECT_EQ(paintPlaybackEvents(tooSmall, 4, 3, &events), 0u);
    EXPECT_EQ(tooSmall, std::vector<uint8_t>(5, 0));
}

TEST(PlaybackStatus, Figures) {
    const PlaybackFigures rates = playbackFigures(PlaybackRange{0, 1000}, 500, 33333, 33333);
    EXPECT_EQ(rates.durationUs, 1000u);
    EXPECT_DOUBLE_EQ(rates.progress, 0.5);
    EXPECT_EQ(rates.eventsMeps, 1.0);
    EXPECT_EQ(rates.bandwidthMbps, 3.814697265625);

    EXPECT_EQ(playbackFigures(PlaybackRange{0, 1000}, 5000, 0, 33333).progress, 1.0);
    EXPECT_EQ(playbackFigures(PlaybackRange{0, 1000}, 1000, 0, 33333).progress, 1.0);
    EXPECT_EQ(playbackFigures(PlaybackRange{100, 1000}, 100, 0, 33333).progress, 0.0);
    const PlaybackFigures flat = playbackFigures(PlaybackRange{700, 700}, 700, 10, 0);
    EXPECT_EQ(flat.durationUs, 0u);
    EXPECT_EQ(flat.progress, 0.0);
    EXPECT_EQ(flat.eventsMeps, 10.0);  // an interval of 0 counts as 1 us
}

// A reader over events in memory whose position advances by the duration of
// each read, with switches for the misbehaviours the scan must survive.
class MemoryReader : public brevoxa::EvFileReader {
public:
    MemoryReader(uint64_t start, uint64_t end) : start_(start), end_(end) {}

    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    bool advances = true;
    int throwOnReadNext = 0;  // 1-based call that throws; 0 never
    int readNextCalls = 0;
    std::vector<uint64_t> seeks;
    std::map<uint32_t, brevoxa::TriggerInCallback> callbacks;

    bool isOpen() const override { return true; }
    bool getStartTimestamp(uint64_t& t) const override {
        t = start_;
        return true;
    }
    bool getEndTimestamp(uint64_t& t) const override {
        t = end_;
        return true;
    }
    bool getEventCount(uint64_t& n) const override {
        n = events.size();
        return true;
    }
    std::string getWriter() const override { return "memory"; }
    bool atEnd() const override { return position_ > end_; }  // end_ is the last event's time
    bool seek(uint64_t t) override {
        seeks.push_back(t);
        position_ = t;
        return true;
    }
    uint64_t currentTimestamp() const override { return position_; }
    uint64_t getTriggerCount() const override { return triggers.size(); }
    brevoxa::EventBuffer readNext(uint64_t durationUs) override {
        if (++readNextCalls == throwOnReadNext) throw std::runtime_error("disk gone");
        if (!advances) return std::make_shared<std::vector<Event2D>>();
        const uint64_t from = position_;
        position_ = saturatingAddUs(position_, durationUs);
        for (const EventTriggerIn& trigger : triggers) {
            if (trigger.t >= from && trigger.t < position_) {
                for (auto& entry : callbacks) entry.second(trigger);
            }
        }
        return readWindow(from, durationUs);
    }
    brevoxa::EventBuffer readWindow(uint64_t fromUs, uint64_t durationUs) override {
        auto out = std::make_shared<std::vector<Event2D>>();
        const uint64_t to = saturatingAddUs(fromUs, durationUs);
        for (const Event2D& e : events) {
            if (e.t >= fromUs && e.t < to) out->push_back(e);
        }
        return out;
    }
    uint32_t addTriggerInCallback(brevoxa::TriggerInCallback callback) override {
        callbacks[nextId_] = std::move(callback);
        return nextId_++;
    }
    bool removeTriggerInCallback(uint32_t id) override { return callbacks.erase(id) == 1; }
    uint16_t getWidth() const override { return 16; }
    uint16_t getHeight() const override { return 8; }

private:
    uint64_t start_;
    uint64_t end_;
    uint64_t position_ = 0;
    uint32_t nextId_ = 7;
};

TEST(PlaybackTimeline, BinsAndRisingTriggers) {
    MemoryReader reader(1000, 80000);
    for (uint64_t t = 1000; t < 80000; t += 1000) reader.events.push_back({t, 1, 1, 1});
    reader.triggers = {{1, 5000, 3}, {0, 6000, 3}, {1, 40000, 200}, {1, 40001, 0x1ff}, {-1, 50000, 1}};
    std::vector<PlaybackTimelineEntry> timeline(3);  // stale entries are dropped
    scanPlaybackTimeline(reader, PlaybackRange{1000, 80000}, timeline);

    struct Row {
        uint64_t t;
        uint32_t count;
        bool trigger;
        int id;
    };
    const std::vector<Row> expected = {
        {5000, 0, true, 3},   {34333, 34, false, 0}, {40000, 0, true, -56},
        {40001, 0, true, -1}, {67666, 33, false, 0}, {80000, 12, false, 0},
    };
    ASSERT_EQ(timeline.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(timeline[i].timestampUs, expected[i].t) << i;
        EXPECT_EQ(timeline[i].eventCount, expected[i].count) << i;
        EXPECT_EQ(timeline[i].hasTrigger, expected[i].trigger) << i;
        EXPECT_EQ(timeline[i].triggerId, expected[i].id) << i;
        EXPECT_EQ(timeline[i].triggerPolarity, expected[i].trigger ? 1 : 0) << i;
    }
    EXPECT_TRUE(reader.callbacks.empty());
    EXPECT_EQ(reader.seeks, (std::vector<uint64_t>{1000, 1000}));
}

// The timeline's bound on a window's events: never below what the window
// holds, exact for windows of whole bins, unknown where the bins do not tell.
TEST(PlaybackTimeline, BoundsTheEventsOfAWindow) {
    constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
    const PlaybackRange range{1000, 200000};
    MemoryReader reader(range.startUs, range.endUs);
    std::mt19937_64 random(7);
    for (uint64_t t = range.startUs; t <= range.endUs; t += random() % 40) reader.events.push_back({t, 0, 0, 1});
    reader.events.push_back({range.endUs, 0, 0, 1});
    reader.triggers = {{1, 5000, 1}, {1, 34333, 2}, {1, 150000, 3}};
    std::vector<PlaybackTimelineEntry> timeline;
    scanPlaybackTimeline(reader, range, timeline);
    const auto holds = [&](uint64_t from, uint64_t to) {
        uint64_t n = 0;
        for (const Event2D& e : reader.events) n += e.t >= from && e.t < to;
        return n;
    };
    for (int i = 0; i < 2000; ++i) {
        const uint64_t from = range.startUs + random() % (range.endUs - range.startUs + 1);
        const uint64_t to = std::min(range.endUs + 1, from + 1 + random() % 70000);
        const uint64_t bound = timelineEventsAtMost(timeline, range, from, to);
        ASSERT_NE(bound, kUnknown) << from << " " << to;
        ASSERT_GE(bound, holds(from, to)) << from << " " << to;
    }
    // Whole bins: exact, the last one with the end itself.
    EXPECT_EQ(timelineEventsAtMost(timeline, range, 1000, 34333), holds(1000, 34333));
    EXPECT_EQ(timelineEventsAtMost(timeline, range, 34333, 100999), holds(34333, 100999));
    EXPECT_EQ(timelineEventsAtMost(timeline, range, 167665, range.endUs + 1), holds(167665, range.endUs + 1));

    EXPECT_EQ(timelineEventsAtMost({}, range, 1000, 2000), kUnknown);
    EXPECT_EQ(timelineEventsAtMost(timeline, range, 190000, range.endUs + 2), kUnknown);
    std::vector<PlaybackTimelineEntry> capped = timeline;
    for (PlaybackTimelineEntry& e : capped)
        if (!e.hasTrigger) e.eventCount = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(timelineEventsAtMost(capped, range, 1000, 2000), kUnknown);
}

TEST(PlaybackTimeline, ShortEmptyAndStuckRecordings) {
    struct Bin {
        uint64_t t;
        uint32_t count;
    };
    struct Case {
        const char* name;
        PlaybackRange range;
        std::vector<Event2D> events;
        bool advances;
        std::vector<Bin> bins;
    };
    const Case cases[] = {
        // The event at the end counts too.
        {"shorter than a bin", {500, 10500}, {{500, 0, 0, 1}, {10500, 0, 0, 1}}, true, {{10500, 2}}},
        {"one instant", {5000, 5000}, {{5000, 0, 0, 1}, {5000, 1, 0, 0}}, true, {{5000, 2}}},
        {"no events", {0, 100000}, {}, true, {{33333, 0}, {66666, 0}, {99999, 0}, {100000, 0}}},
        // A position that stands still ends the scan after one bin.
        {"stuck position", {0, 100000}, {}, false, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryReader reader(c.range.startUs, c.range.endUs);
        reader.events = c.events;
        reader.advances = c.advances;
        std::vector<PlaybackTimelineEntry> timeline;
        scanPlaybackTimeline(reader, c.range, timeline);
        ASSERT_EQ(timeline.size(), c.bins.size());
        for (size_t i = 0; i < c.bins.size(); ++i) {
            EXPECT_EQ(timeline[i].timestampUs, c.bins[i].t) << i;
            EXPECT_EQ(timeline[i].eventCount, c.bins[i].count) << i;
        }
    }
}

// Hands out the same events on every read without moving: the scan must not
// repeat that read forever.
struct StandingReader : MemoryReader {
    using MemoryReader::MemoryReader;
    brevoxa::EventBuffer readNext(uint64_t) override {
        ++readNextCalls;
        return readWindow(0, 10);
    }
};

TEST(PlaybackTimeline, StandingPositionWithEventsEndsTheScan) {
    StandingReader reader(0, 100000);
    reader.events = {{0, 0, 0, 1}, {5, 1, 0, 1}};
    std::vector<PlaybackTimelineEntry> timeline;
    scanPlaybackTimeline(reader, PlaybackRange{0, 100000}, timeline);
    ASSERT_EQ(timeline.size(), 1u);
    EXPECT_EQ(timeline[0].eventCount, 2u);
    EXPECT_EQ(reader.readNextCalls, 1);
}

TEST(PlaybackTimeline, ReaderFailureKeepsEntriesAndRemovesCallback) {
    MemoryReader reader(0, 200000);
    reader.throwOnReadNext = 3;
    std::vector<PlaybackTimelineEntry> timeline;
    EXPECT_THROW(scanPlaybackTimeline(reader, PlaybackRange{0, 200000}, timeline), std::runtime_error);
    EXPECT_EQ(timeline.size(), 2u);
    EXPECT_TRUE(reader.callbacks.empty());
}

TEST(PlaybackTimeline, HugeRangeHasBoundedBins) {
    EXPECT_EQ(timelineBinUs(PlaybackRange{0, 9 * kSecond}), 33333u);
    EXPECT_EQ(timelineBinUs(PlaybackRange{0, 33333 * kMaxTimelineBins}), 33333u);
    // One microsecond past what 33333 us bins can hold: the bin is rounded up,
    // so the bins still fit.
    EXPECT_EQ(timelineBinUs(PlaybackRange{0, 33333 * kMaxTimelineBins + 1}), 33334u);
    EXPECT_EQ(timelineBinUs(PlaybackRange{5, 5 + (uint64_t{1} << 62) + 1}), (uint64_t{1} << 62) / kMaxTimelineBins + 1);
    const PlaybackRange huge{0, (uint64_t{1} << 62) + 12345};  // not a multiple of the bin
    EXPECT_GT(timelineBinUs(huge), 33333u);
    MemoryReader reader(huge.startUs, huge.endUs);
    std::vector<PlaybackTimelineEntry> timeline;
    scanPlaybackTimeline(reader, huge, timeline);
    EXPECT_LE(timeline.size(), kMaxTimelineBins);
    EXPECT_EQ(timeline.back().timestampUs, huge.endUs);
}

}  // namespace
