// The driver's event filters: the rule of each on small fixtures (edges
// exact), the hot pixel mask learnt, applied and cleared through the tools,
// the chain's order before the rate limiter, replays filtered, and the
// simulated sensor's defects and labels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "sim/event_filters.h"
#include "sim/stream_producer.h"

namespace {

using namespace brevoxa;
using namespace brevoxa::driver;
namespace sim = brevoxa_sim;
using sim::EventLabel;

// Columns run 0 to 7 and rows 0 to 5, so an event at x = kW or y = kH is the first one outside.
// Pixel indices are row-major: y * kW + x.
constexpr uint16_t kW = 8, kH = 6;

Event2D ev(uint64_t t, uint16_t x, uint16_t y, uint8_t p = 1) { return Event2D{t, x, y, p}; }

// Which events of the fixture pass, as a string of 0 and 1.
template <typename Filter>
std::string passes(Filter& filter, std::vector<Event2D> events) {
    // Each label starts as its event's own index. The filter moves labels along with events, so
    // the labels left at the front name the survivors. One byte holds an index, which limits a
    // fixture to 256 events.
    std::vector<uint8_t> labels(events.size());
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint8_t>(i);
    // The filter compacts the array in place, which is why the events come in by value. With three
    // events and the first dropped, the labels begin 1, 2 and the result reads "011".
    const size_t kept = filter.apply(events.data(), events.size(), labels.data());
    std::string out(events.size(), '0');
    for (size_t i = 0; i < kept; ++i) out[labels[i]] = '1';
    return out;
}

std::string activity(uint32_t windowUs, const std::vector<Event2D>& events) {
    // A new filter for each call, so no case sees the history of the one before.
    ActivityFilter filter;
    filter.configure(true, windowUs, kW, kH);
    return passes(filter, events);
}

TEST(ActivityFilter, PassesOnlyEventsWithARecentNeighbour) {
    struct Case {
        const char* what;
        uint32_t window;
        std::vector<Event2D> events;
        const char* passes;
    };
    // The window includes its edge: 110 - 10 = 100 passes at window 100, 111 - 10 = 101 does not.
    // In the last case the event at (7, 0) has only an outside neighbour at x = 8, so its 0 shows
    // that outside events pass but leave no history.
    const Case cases[] = {
        {"isolated", 100, {ev(10, 3, 3)}, "0"},
        {"neighbour at the window's edge", 100, {ev(10, 3, 3), ev(110, 4, 4)}, "01"},
        {"one microsecond past the edge", 100, {ev(10, 3, 3), ev(111, 4, 4)}, "00"},
        {"same microsecond", 0, {ev(10, 3, 3), ev(10, 3, 4)}, "01"},
        {"the pixel itself does not count", 100, {ev(10, 3, 3), ev(20, 3, 3)}, "00"},
        {"two pixels away does not count", 100, {ev(10, 3, 3), ev(20, 5, 3), ev(30, 3, 5)}, "000"},
        {"a dropped neighbour still supports", 100, {ev(10, 3, 3), ev(20, 2, 2), ev(30, 1, 1)}, "011"},
        {"the latest neighbour counts", 100, {ev(10, 2, 2), ev(150, 4, 4), ev(200, 3, 3)}, "001"},
        {"corner of the sensor",
         100,
         {ev(10, 1, 1), ev(20, 0, 0), ev(30, kW - 2, kH - 2), ev(40, kW - 1, kH - 1)},
         "0101"},
        {"outside the sensor passes untouched", 100, {ev(10, kW, 0), ev(20, 0, kH), ev(30, kW - 1, 0)}, "110"},
    };
    for (const Case& c : cases) EXPECT_EQ(activity(c.window, c.events), c.passes) << c.what;

    // Each of the eight neighbours supports, and only they.
    for (int dy = -2; dy <= 2; ++dy) {
        // Walks the 5 by 5 square around (3, 3), which just fits the sensor as its rows run 1 to
        // 5. The two events are 55 - 5 = 50 apart, exactly the window, so position alone decides
        // the result.
        for (int dx = -2; dx <= 2; ++dx) {
            // The larger of the two offsets is 1 for the eight surrounding pixels, 0 for the
            // centre itself and 2 for the outer ring.
            const bool neighbour = std::max(std::abs(dx), std::abs(dy)) == 1;
            const std::string got =
                activity(50, {ev(5, static_cast<uint16_t>(3 + dx), static_cast<uint16_t>(3 + dy)), ev(55, 3, 3)});
            EXPECT_EQ(got[1], neighbour ? '1' : '0') << dx << "," << dy;
        }
    }
}

TEST(ActivityFilter, HistoryCarriesAcrossBatchesAndAcrossTimeWrap) {
    ActivityFilter filter;
    filter.configure(true, 1000, kW, kH);
    EXPECT_EQ(passes(filter, {ev(100, 2, 2)}), "0");
    // 1100 - 100 is exactly the window of 1000, reached across two calls to apply.
    EXPECT_EQ(passes(filter, {ev(1100, 3, 3)}), "1");  // the last batch's event supports
    // 2^32 µs later the 32-bit times read the same: the pixels must be old.
    const uint64_t wrap = uint64_t{1} << 32;
    // Pixel (3, 3) last fired at 1100, exactly 2^32 earlier. Compared on the low 32 bits alone its
    // age would be 0 and this event would wrongly pass.
    EXPECT_EQ(passes(filter, {ev(wrap + 1100, 2, 3)}), "0");
    // And after many sweeps the history still works.
    for (uint64_t t = wrap + 2000; t < 3 * wrap; t += (uint64_t{1} << 29)) passes(filter, {ev(t, 7, 5)});
    // The loop above steps by 2^29 through two more wraps, 16 batches in all, on pixel (7, 5),
    // which is too far away to support the pixels checked below.
    const uint64_t late = 3 * wrap + 5;
    // The second event is 1000 after its neighbour and passes. The third is 1001 after the second
    // and is dropped, so the window is still exact to the microsecond after the wraps.
    EXPECT_EQ(passes(filter, {ev(late, 1, 1), ev(late + 1000, 2, 2), ev(late + 2001, 1, 1)}), "010");
}

TEST(ActivityFilter, ReconfiguringKeepsHistorySwitchingOffForgetsIt) {
    ActivityFilter filter;
    filter.configure(true, 100, kW, kH);
    passes(filter, {ev(10, 2, 2)});
    filter.configure(true, 1000, kW, kH);  // a wider window sees the old event
    // The neighbour is 490 µs old: too old for the first window of 100, recent enough for 1000. A
    // pass therefore needs both the new window and the history from before the change.
    EXPECT_EQ(passes(filter, {ev(500, 3, 3)}), "1");
    filter.configure(false, 1000, kW, kH);
    filter.configure(true, 1000, kW, kH);
    // The event at 500 on (3, 3) is only 100 µs old and would support this one, had switching off
    // not cleared it.
    EXPECT_EQ(passes(filter, {ev(600, 4, 4)}), "0");
}

TEST(RefractoryFilter, DropsEventsCloserThanThePeriodToTheLastPassedOne) {
    struct Case {
        const char* what;
        uint32_t period;
        std::vector<Event2D> events;
        const char* passes;
    };
    // The period runs from the last event that passed: in the fourth case 60 and 109 are dropped,
    // and 110 passes because it is 100 after 10, though only 1 after its predecessor. The first
    // case fires at time 0, so a pixel with no history must be told apart from one that last fired
    // at 0.
    const Case cases[] = {
        {"first event of a pixel", 100, {ev(0, 1, 1)}, "1"},
        {"one microsecond short of the period", 100, {ev(10, 1, 1), ev(109, 1, 1)}, "10"},
        {"exactly the period", 100, {ev(10, 1, 1), ev(110, 1, 1)}, "11"},
        {"counted from the last passed event", 100, {ev(10, 1, 1), ev(60, 1, 1), ev(109, 1, 1), ev(110, 1, 1)}, "1001"},
        {"pixels are independent", 100, {ev(10, 1, 1), ev(20, 2, 1), ev(30, 1, 2), ev(40, 1, 1)}, "1110"},
        {"polarity does not matter", 100, {ev(10, 1, 1, 1), ev(20, 1, 1, 0)}, "10"},
        {"same microsecond", 1, {ev(10, 1, 1), ev(10, 1, 1), ev(11, 1, 1)}, "101"},
        {"outside the sensor", 100, {ev(10, kW, 1), ev(20, kW, 1)}, "11"},
    };
    for (const Case& c : cases) {
        RefractoryFilter filter;
        filter.configure(true, c.period, kW, kH);
        EXPECT_EQ(passes(filter, c.events), c.passes) << c.what;
    }
}

// The two rules in their plainest form, on 64-bit times: the yardstick the
// fast filters must match event for event.
struct PlainRule {
    bool activity;  // else refractory
    uint32_t param;
    uint16_t width, height;
    std::vector<uint64_t> last;  // activity: last input event; refractory: last passed one
    // Needed beside the times because last starts at 0, which is also a valid timestamp.
    std::vector<bool> seen;

    PlainRule(bool isActivity, uint32_t p, uint16_t w, uint16_t h)
        : activity(isActivity), param(p), width(w), height(h), last(size_t{w} * h), seen(size_t{w} * h) {}

    bool pass(const Event2D& e) {
        // Outside events pass without touching the history. The check also has to come before any
        // indexing, as both vectors hold only width * height entries.
        if (e.x >= width || e.y >= height) return true;
        const size_t at = size_t{e.y} * width + e.x;
        if (!activity) {
            // The subtraction is unsigned, so events must arrive in time order. An earlier stamp
            // would wrap to a huge age and pass.
            const bool ok = !seen[at] || e.t - last[at] >= param;
            if (ok) {
                // Only a passed event moves the time. Recording dropped ones too would let a
                // steadily firing pixel silence itself for good.
                last[at] = e.t;
                seen[at] = true;
            }
            return ok;
        }
        bool ok = false;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
                // Signed integers, because a neighbour of column or row 0 lies at -1 and must be
                // skipped by the test below, not wrapped to a large index.
                const int nx = e.x + dx, ny = e.y + dy;
                if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                const size_t n = size_t(ny) * width + size_t(nx);
                // The window's edge counts as recent. A neighbour that has not fired is ruled out
                // by seen before its time is looked at.
                ok = ok || (seen[n] && e.t - last[n] <= param);
            }
        // Recorded whether or not the event passes, so a dropped event can still support its
        // neighbours later.
        last[at] = e.t;
        seen[at] = true;
        return ok;
    }
};

// Random time-ordered batches that go for the edges: equal stamps, steps of
// exactly the window or period (and one off), pixels on the sensor's border
// and outside it, neighbours of recent events, and gaps about 2^30, 2^31
// and 2^32 µs where the 32-bit clocks sweep, wrap or start afresh.
template <typename Filter>
void checkAgainstPlainRule(bool isActivity) {
    // The tiny sensors are nearly all border: on 1 by 1 no pixel has a neighbour, on 2 by 1 and 1
    // by 3 one or two at most.
    const std::pair<uint16_t, uint16_t> sensors[] = {{1280, 720}, {7, 5}, {1, 1}, {2, 1}, {1, 3}, {5, 2}};
    // The largest value is also the upper limit of the tools' window_us and period_us.
    const uint32_t params[] = {1, 2, 3, 100, 2000, 1000000};
    const uint64_t gaps[] = {uint64_t{1} << 30,      (uint64_t{1} << 30) - 1, (uint64_t{1} << 30) + 1,
                             uint64_t{1} << 31,      (uint64_t{1} << 31) - 1, (uint64_t{1} << 31) + 1,
                             uint64_t{1} << 32,      (uint64_t{1} << 32) - 1, (uint64_t{1} << 32) + 1,
                             (uint64_t{3} << 31) + 7};
    for (uint32_t seed = 0; seed < 400; ++seed) {
        // The seed fixes the sensor, parameters and events of a round, and the failure messages
        // print it, so one failing round can be run again alone.
        std::mt19937_64 rng(seed);
        auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
        // Seeds take turns over the six sizes, which gives each at least 66 of the 400 rounds.
        const auto [w, h] = sensors[seed % std::size(sensors)];
        uint32_t param = params[below(std::size(params))];
        Filter filter;
        filter.configure(true, param, w, h);
        PlainRule rule(isActivity, param, w, h);
        // One round in three starts within 3000 µs of 2^32, so that small steps can carry it
        // across the wrap. The others start anywhere below 2^40.
        uint64_t t = below(3) == 0 ? (uint64_t{1} << 32) - below(3000) : below(uint64_t{1} << 40);
        std::vector<Event2D> recent;
        // Draws one coordinate in ten outside, at size to size + 2 and at times 60000 further on,
        // which still fits 16 bits for a width of 1280. Four in ten lie on or next to a border,
        // the rest anywhere inside.
        auto coordinate = [&](uint16_t size) -> uint16_t {
            const uint64_t k = below(10);
            if (k == 0) return static_cast<uint16_t>(size + below(3) + (below(4) == 0 ? 60000 : 0));  // outside
            if (k < 5) {
                // On a sensor one pixel wide, size - 2 is -1, hence the clamp to 0 on the next
                // line.
                const int edges[] = {0, 1, size - 2, size - 1};
                return static_cast<uint16_t>(std::max(0, edges[below(4)]));
            }
            return static_cast<uint16_t>(below(size));
        };
        // All batches of a round go through the same filter and rule, so the history kept between
        // calls is compared as well.
        const int batchCount = 1 + static_cast<int>(below(12));
        for (int b = 0; b < batchCount; ++b) {
            if (below(6) == 0) {  // a new window or period keeps the history
                param = params[below(std::size(params))];
                filter.configure(true, param, w, h);
                // Only the parameter changes. The rule's times stay, matching a filter that is
                // configured again while on.
                rule.param = param;
            }
            // One batch in five may reach 2999 events, the others stay under 60, and either draw
            // can give an empty batch.
            const size_t n = below(5) == 0 ? below(3000) : below(60);
            std::vector<Event2D> events;
            for (size_t i = 0; i < n; ++i) {
                // Out of 100: below 30 places the event by a recent one, 30 to 32 jumps by a large
                // gap, 33 to 59 repeats the time, and the rest step by 0 to 2 * param + 1, which
                // falls on both sides of the limit. While recent is empty, draws below 30 become
                // gaps too.
                const uint64_t kind = below(100);
                Event2D e{};
                if (kind < 30 && !recent.empty()) {
                    // Next to (or on) a recent event, at the rule's edge from it when time allows.
                    const Event2D& r = recent[below(recent.size())];
                    // Offset by -1, 0 or 1. The low side is clamped to 0, while the high side may
                    // step off the sensor.
                    e.x = static_cast<uint16_t>(std::max<int>(0, r.x + static_cast<int>(below(3)) - 1));
                    e.y = static_cast<uint16_t>(std::max<int>(0, r.y + static_cast<int>(below(3)) - 1));
                    // Lands one short of the limit, on it or one past it. With r.t = 500 and param
                    // 100 that is 599, 600 or 601. If that time has already gone by, t stays put,
                    // since both the rule and the filter rely on time order.
                    const uint64_t edge = r.t + param + below(3) - 1;
                    if (edge >= t) t = edge;
                } else {
                    e.x = coordinate(w);
                    e.y = coordinate(h);
                    if (kind < 33)
                        t += gaps[below(std::size(gaps))];
                    else if (kind < 60)
                        t += 0;  // same microsecond
                    else
                        t += below(2 * uint64_t{param} + 2);
                }
                e.t = t;
                e.p = static_cast<uint8_t>(below(2));
                events.push_back(e);
                // Remembers inputs, not survivors, so events the filter drops also get neighbours.
                // Sixteen are kept to stay close to the current time.
                recent.push_back(e);
                if (recent.size() > 16) recent.erase(recent.begin());
            }
            std::vector<Event2D> expected;
            std::vector<uint8_t> expectedLabels;
            // The rule has to read the batch before apply does, because apply overwrites the
            // events in place.
            for (size_t i = 0; i < events.size(); ++i) {
                if (!rule.pass(events[i])) continue;
                expected.push_back(events[i]);
                // Indices wrap at 256 in long batches. The labels given to the filter wrap the
                // same way, so comparing them still works.
                expectedLabels.push_back(static_cast<uint8_t>(i));
            }
            // About half the batches pass a null label pointer, to cover the path without labels.
            const bool withLabels = below(2) == 0;
            std::vector<uint8_t> labels(events.size());
            for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint8_t>(i);
            const size_t kept = filter.apply(events.data(), events.size(), withLabels ? labels.data() : nullptr);
            // Must stop the test on a mismatch, as the loop below uses kept to index expected.
            ASSERT_EQ(kept, expected.size()) << "seed " << seed << " batch " << b;
            for (size_t i = 0; i < kept; ++i) {
                ASSERT_EQ(events[i].t, expected[i].t) << "seed " << seed << " batch " << b << " event " << i;
                ASSERT_EQ(events[i].x, expected[i].x) << "seed " << seed << " batch " << b << " event " << i;
                ASSERT_EQ(events[i].y, expected[i].y) << "seed " << seed << " batch " << b << " event " << i;
                ASSERT_EQ(events[i].p, expected[i].p) << "seed " << seed << " batch " << b << " event " << i;
                if (withLabels) {
                    ASSERT_EQ(labels[i], expectedLabels[i]) << "seed " << seed << " batch " << b;
                }
            }
        }
    }
}

TEST(ActivityFilter, AgreesWithThePlainRuleOnRandomBatches) { checkAgainstPlainRule<ActivityFilter>(true); }

TEST(RefractoryFilter, AgreesWithThePlainRuleOnRandomBatches) { checkAgainstPlainRule<RefractoryFilter>(false); }

TEST(HotPixelFilter, LearnsPixelsAboveFactorTimesTheMedianAndMasksThem) {
    HotPixelFilter filter;
    filter.configure(true, kW, kH);
    // The run starts at 1000 and lasts 1000. The 50 events from 2000 on would make pixel (0, 5)
    // look hot if they were counted.
    filter.startLearning(1000, 1000);
    // Over the run: six pixels fire 2 times, one 20 times, one 21 times;
    // events before and after the run are not counted.
    std::vector<Event2D> events{ev(999, 0, 0)};
    for (uint16_t x = 0; x < 6; ++x)
        for (int k = 0; k < 2; ++k) events.push_back(ev(1000 + static_cast<uint64_t>(k), x, 0));
    for (int k = 0; k < 20; ++k) events.push_back(ev(1100 + static_cast<uint64_t>(k), 6, 1));
    for (int k = 0; k < 21; ++k) events.push_back(ev(1200 + static_cast<uint64_t>(k), 7, 2));
    for (int k = 0; k < 50; ++k) events.push_back(ev(2000 + static_cast<uint64_t>(k), 0, 5));
    // The loops above append the same stamps once for each pixel, so the list is out of order
    // until sorted.
    std::sort(events.begin(), events.end(), [](const Event2D& a, const Event2D& b) { return a.t < b.t; });
    // The median is taken over pixels that fired: six counts of 2, then 20 and 21, giving 2. Over
    // all 48 pixels it would be 0 and each pixel that fired would exceed it. The limit of 20 is
    // exclusive, so only the pixel with 21 is hot, at index 2 * 8 + 7 = 23.
    filter.learn(events.data(), events.size());
    // Median count 2: factor 10 takes counts above 20.
    EXPECT_EQ(filter.finishLearning(10.0f), (std::vector<uint32_t>{2u * kW + 7}));
    EXPECT_FALSE(filter.learning());

    filter.setMask({2u * kW + 7, 1u * kW + 6, 99999});  // one outside the sensor
    EXPECT_EQ(filter.maskedCount(), 2u);
    // The last two pass for different reasons: (5, 1) is not in the mask, and x = kW is outside
    // the sensor.
    EXPECT_EQ(passes(filter, {ev(1, 7, 2), ev(2, 6, 1), ev(3, 5, 1), ev(4, kW, 2)}), "0011");
    filter.configure(false, kW, kH);
    EXPECT_EQ(passes(filter, {ev(5, 7, 2)}), "1");
    filter.configure(true, kW, kH);
    filter.setMask({});
    EXPECT_EQ(passes(filter, {ev(6, 7, 2)}), "1");
}

// ---------------------------------------------------------------- through the tools

sim::SimCameraSetup camera(const std::string& scene, uint16_t w = 320, uint16_t h = 240, double rate = 1e6) {
    sim::SimCameraSetup setup;
    // One serial for all scenes, because the hot pixels follow the serial: streams made here share
    // the same defects unless a test changes it.
    setup.serial = "FILTER-T";
    setup.scene = scene;
    setup.width = w;
    setup.height = h;
    setup.eventRate = rate;
    return setup;
}

struct Taken {
    std::vector<Event2D> events;
    // The labels run parallel to events, after the filters. The input labels cover what went into
    // the filters, so that list is longer whenever something was dropped.
    std::vector<EventLabel> labels, input;
    size_t count(EventLabel l, bool in = false) const {
        const auto& v = in ? input : labels;
        return static_cast<size_t>(std::count(v.begin(), v.end(), l));
    }
};

// Successive calls on one stream carry on from where the last ended, so spans add up, for instance
// towards the length of a learning run.
Taken take(sim::LabelledStream& stream, uint64_t spanUs) {
    Taken t;
    stream.produce(spanUs, t.events, t.labels, &t.input);
    return t;
}

std::set<uint32_t> hotPixelsOf(const Taken& t, uint16_t width) {
    // Finds only hot pixels that fired in the span and got past the filters, so the span must be
    // long enough for each to fire.
    std::set<uint32_t> hot;
    for (size_t i = 0; i < t.events.size(); ++i)
        if (t.labels[i] == EventLabel::HotPixel) hot.insert(uint32_t(t.events[i].y) * width + t.events[i].x);
    return hot;
}

int countParam(sim::LabelledStream& stream) {
    auto value = stream.tool(ToolType::HotPixels)->get("count");
    // A missing or differently typed value gives -1, which can't be mistaken for an empty mask's
    // 0.
    return value && std::holds_alternative<int>(*value) ? std::get<int>(*value) : -1;
}

TEST(FilterTools, AreListedWithRangesAndOffByDefault) {
    sim::LabelledStream stream(camera("bars"));
    // This map holds pointers to descriptors, not copies. The shared pointers in the next map keep
    // the tools alive after the loop, where their values are read.
    std::map<std::string, const ParamDescriptor*> byName;
    std::map<std::string, std::shared_ptr<CameraTool>> tools;
    for (const ToolInfo& info : stream.tools()) {
        auto tool = stream.tool(info.type);
        ASSERT_TRUE(tool) << info.name;
        tools[info.name] = tool;
        for (const ParamDescriptor& d : tool->descriptors()) byName[info.name + "." + d.name] = &d;
    }
    // The limits are compared for Int rows only. Elsewhere the zeros just fill the fields.
    struct Expect {
        const char* name;
        ParamType type;
        int min, max;
        ParamValue value;
    };
    // Each value is written in its parameter's own kind, such as 10.0f and not 10, because
    // comparing variants also compares which type they hold.
    const Expect expected[] = {
        {"hot_pixels.enabled", ParamType::Bool, 0, 0, false},
        {"hot_pixels.factor", ParamType::Float, 0, 0, 10.0f},
        {"hot_pixels.learn_ms", ParamType::Int, 10, 60000, 500},
        {"hot_pixels.count", ParamType::Int, 0, 320 * 240, 0},
        {"hot_pixels.clear", ParamType::Bool, 0, 0, false},
        {"refractory.enabled", ParamType::Bool, 0, 0, false},
        {"refractory.period_us", ParamType::Int, 1, 1000000, 1000},
        {"activity_filter.enabled", ParamType::Bool, 0, 0, false},
        {"activity_filter.window_us", ParamType::Int, 1, 1000000, 2000},
        {"defects.hot_pixel_count", ParamType::Int, 0, 1000, 16},
        {"defects.threshold_mismatch", ParamType::Float, 0, 0, 0.05f},
        {"defects.refractory_us", ParamType::Int, 0, 10000, 100},
    };
    for (const Expect& e : expected) {
        // Stops here for an unknown name, as the lookup on the next line would insert a null
        // pointer and then dereference it.
        ASSERT_TRUE(byName.count(e.name)) << e.name;
        const ParamDescriptor& d = *byName[e.name];
        EXPECT_EQ(d.type, e.type) << e.name;
        if (e.type == ParamType::Int) {
            auto* range = std::get_if<ParamConstraint::IntRange>(&d.constraint);
            ASSERT_TRUE(range) << e.name;
            EXPECT_EQ(range->min, e.min) << e.name;
            EXPECT_EQ(range->max, e.max) << e.name;
        }
        if (e.type == ParamType::Float) {
            EXPECT_TRUE(std::holds_alternative<ParamConstraint::FloatRange>(d.constraint)) << e.name;
        }
        // Takes the characters before the dot: "refractory.period_us" gives "refractory".
        const std::string tool(e.name, std::string(e.name).find('.'));
        EXPECT_EQ(tools[tool]->get(d.name), std::optional<ParamValue>(e.value)) << e.name;
    }
    // Refused: out of range, the wrong kind, and count, which only the mask sets.
    EXPECT_FALSE(stream.setParam("activity_filter.window_us", 0));
    EXPECT_FALSE(stream.setParam("refractory.period_us", 1000001));
    EXPECT_FALSE(stream.setParam("hot_pixels.factor", 1.0f));
    EXPECT_FALSE(stream.setParam("hot_pixels.learn_ms", 50.5f));  // not a whole number
    EXPECT_FALSE(stream.setParam("hot_pixels.count", 3));
    // Refused although the count is already 0, so the parameter is read-only and not merely
    // limited in range.
    EXPECT_FALSE(stream.setParam("hot_pixels.count", 0));
    EXPECT_EQ(countParam(stream), 0);
    EXPECT_TRUE(stream.setParam("activity_filter.window_us", 1000000));
}

TEST(FilterTools, HotPixelMaskIsLearntAppliedAndCleared) {
    sim::LabelledStream stream(camera("bars"));
    // At about 10000 hot events a second over 16 pixels, each fires some 125 times in these 200
    // ms, enough to find them all.
    const std::set<uint32_t> hot = hotPixelsOf(take(stream, 200000), 320);
    ASSERT_EQ(hot.size(), 16u);  // the default defects

    ASSERT_TRUE(stream.setParam("hot_pixels.enabled", true));
    // No separate start command is given: with no mask yet, enabling leads to a run. The length is
    // set before more events are produced, so it applies to that run.
    ASSERT_TRUE(stream.setParam("hot_pixels.learn_ms", 300));
    Taken learning = take(stream, 150000);
    EXPECT_EQ(countParam(stream), 0);  // still learning: nothing masked yet
    EXPECT_GT(learning.count(EventLabel::HotPixel), 0u);
    // Brings the total to 301 ms, just past the 300 ms run.
    take(stream, 151000);
    // Every hot pixel masked, and not much else.
    EXPECT_GE(countParam(stream), 16);
    EXPECT_LE(countParam(stream), 32);
    Taken masked = take(stream, 200000);
    // Shows the hot pixels were still firing into the filter, so the zero that follows comes from
    // the mask.
    EXPECT_GT(masked.count(EventLabel::HotPixel, true), 500u);
    EXPECT_EQ(masked.count(EventLabel::HotPixel), 0u);
    // Less than one signal event in a hundred may be lost to ordinary pixels masked by mistake.
    EXPECT_GT(masked.count(EventLabel::Signal), masked.count(EventLabel::Signal, true) * 99 / 100);

    // Off keeps the mask but applies none of it; on again applies it.
    ASSERT_TRUE(stream.setParam("hot_pixels.enabled", false));
    EXPECT_GT(take(stream, 50000).count(EventLabel::HotPixel), 0u);
    ASSERT_TRUE(stream.setParam("hot_pixels.enabled", true));
    // 50 ms is far shorter than a learning run, so this can only be the mask kept from before.
    EXPECT_EQ(take(stream, 50000).count(EventLabel::HotPixel), 0u);

    ASSERT_TRUE(stream.setParam("hot_pixels.clear", true));
    EXPECT_EQ(countParam(stream), 0);
    // Clear acts as a command: setting it does its work and it reads back false.
    EXPECT_EQ(stream.tool(ToolType::HotPixels)->get("clear"), std::optional<ParamValue>(false));
    // The filter is still on here, yet the same 16 pixels come through, because the mask is empty.
    EXPECT_EQ(hotPixelsOf(take(stream, 50000), 320), hot);
}

TEST(FilterTools, ClearingDuringALearningRunDropsTheRun) {
    sim::LabelledStream stream(camera("bars"));
    ASSERT_TRUE(stream.setParam("hot_pixels.enabled", true));
    ASSERT_TRUE(stream.setParam("hot_pixels.learn_ms", 100));
    // Halfway through the 100 ms run, so the clear below hits a run in progress.
    take(stream, 50100);
    ASSERT_TRUE(stream.setParam("hot_pixels.clear", true));
    // Well past the time the run would have ended. The count staying 0 shows that it was dropped
    // and that no new one finished in its place.
    take(stream, 200000);
    EXPECT_EQ(countParam(stream), 0);
    EXPECT_GT(take(stream, 50000).count(EventLabel::HotPixel), 0u);
}

TEST(FilterTools, MaskAndPendingRunBelongToTheDeviceAcrossStreams) {
    // Outlives all three producers below. The mask and the requested run are held here, which is
    // how one stream can pass them to the next.
    SharedSettings settings{StreamSettings{}};
    StreamSetup setup{160, 120, 5e5, "", 3};
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> pulses;
    // Requested before any producer exists. The first one then covers only 30 ms of the 100.
    settings.hotPixels().requestLearning(100);
    {
        StreamProducer first(settings, setup);
        for (uint64_t t = 0; t < 30000; t += 300) first.produce(t, t + 300, events, pulses);
    }  // stopped mid-run: the run waits for the next stream
    EXPECT_EQ(settings.hotPixels().count(), 0);
    {
        StreamProducer second(settings, setup);
        // 120 ms is longer than the whole run, so it completes here whether the first stream's 30
        // ms count towards it or not.
        for (uint64_t t = 0; t < 120000; t += 300) second.produce(t, t + 300, events, pulses);
    }
    const int found = settings.hotPixels().count();
    EXPECT_GE(found, 1);  // 1 % of 19200 pixels at most: the 16 defaults fit
    settings.update([](StreamSettings& s) { s.hotPixelsEnabled = true; });
    // This stream runs for 60 ms, less than a learning run, so a clean result depends on the mask
    // found by the second one.
    StreamProducer third(settings, setup);
    std::vector<uint8_t> labels;
    size_t hot = 0;
    for (uint64_t t = 0; t < 60000; t += 300) {
        third.produce(t, t + 300, events, pulses, &labels);
        hot += static_cast<size_t>(std::count(labels.begin(), labels.end(), kLabelHotPixel));
    }
    EXPECT_EQ(hot, 0u);
}

TEST(FilterChain, RunsBeforeTheRateLimiter) {
    // Noise only: the activity filter removes nearly all of it, leaving far
    // less than the cap; a limiter run first would cut it tenfold more.
    auto run = [](bool limit) {
        sim::LabelledStream stream(camera("noise", 640, 480, 2e6));
        EXPECT_TRUE(stream.setParam("activity_filter.enabled", true));
        if (limit) {
            EXPECT_TRUE(stream.setParam("erc.max_event_rate", 200000));
            EXPECT_TRUE(stream.setParam("erc.enabled", true));
        }
        // The first 20 ms are thrown away, which keeps the filters' start with an empty history
        // out of the counts.
        take(stream, 20000);
        return take(stream, 500000);
    };
    // Both runs use the same setup and serial and so get the same input, which allows the exact
    // comparison at the end.
    const Taken free = run(false), limited = run(true);
    ASSERT_GT(free.events.size(), 1000u);
    EXPECT_LT(free.events.size(), free.input.size() / 5);
    EXPECT_LT(free.events.size(), 100000u);  // under the cap of 200k/s over 0.5 s
    // Behind the activity filter the limiter sees a stream under its cap and drops nothing. In
    // front it would see about 2 million events a second and cut them to a tenth.
    EXPECT_EQ(limited.events.size(), free.events.size());
}

TEST(FilterChain, AllFiltersTogetherKeepTheSignalAndDropTheNoise) {
    sim::LabelledStream stream(camera("bars", 640, 480, 5e6));
    for (const char* name : {"hot_pixels.enabled", "refractory.enabled", "activity_filter.enabled"})
        ASSERT_TRUE(stream.setParam(name, true));
    ASSERT_TRUE(stream.setParam("hot_pixels.learn_ms", 200));
    // Covers the 200 ms learning run, so the mask is in force for the part that is measured.
    take(stream, 300000);
    const Taken t = take(stream, 300000);
    ASSERT_GT(t.count(EventLabel::Noise, true), 1000u);
    EXPECT_GT(t.count(EventLabel::Signal), t.count(EventLabel::Signal, true) * 95 / 100);
    EXPECT_LT(t.count(EventLabel::Noise), t.count(EventLabel::Noise, true) / 10);
    EXPECT_EQ(t.count(EventLabel::HotPixel), 0u);
}

// ---------------------------------------------------------------- defects and labels

TEST(SensorDefects, HotPixelsAreSeededStableAndWithinTheRate) {
    auto hotOf = [](const sim::SimCameraSetup& setup, int count) {
        sim::LabelledStream stream(setup);
        EXPECT_TRUE(stream.setParam("defects.hot_pixel_count", count));
        Taken t = take(stream, 500000);
        return std::make_pair(hotPixelsOf(t, setup.width), t);
    };
    const auto [sixteen, t16] = hotOf(camera("bars"), 16);
    EXPECT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(hotOf(camera("bars"), 16).first, sixteen);  // same serial: same pixels
    EXPECT_EQ(hotOf(camera("disc"), 16).first, sixteen);  // they belong to the sensor, not the scene
    const auto eight = hotOf(camera("bars"), 8).first;
    EXPECT_EQ(eight.size(), 8u);
    // Lowering the count keeps a subset of the same pixels and does not draw new ones. The check
    // needs sorted ranges, which the sets provide.
    EXPECT_TRUE(std::includes(sixteen.begin(), sixteen.end(), eight.begin(), eight.end()));
    sim::SimCameraSetup other = camera("bars");
    other.serial = "FILTER-U";
    EXPECT_NE(hotOf(other, 16).first, sixteen);
    EXPECT_TRUE(hotOf(camera("bars"), 0).first.empty());

    // 1 Mev/s asked for over 0.5 s (a step of the bars is 1 % of it): all
    // kinds together, 1 % of it hot, 5 % noise.
    const double total = static_cast<double>(t16.events.size());
    EXPECT_NEAR(total, 5e5, 1e4);
    EXPECT_NEAR(static_cast<double>(t16.count(EventLabel::HotPixel)), 5e3, 300);
    EXPECT_NEAR(static_cast<double>(t16.count(EventLabel::Noise)), 2.5e4, 1000);
    // Hot pixels fire far more than any pixel of the scene.
    std::map<uint32_t, int> perPixel;
    // 320 is the camera's default width, giving the same index that hotPixelsOf uses.
    for (const Event2D& e : t16.events) ++perPixel[uint32_t(e.y) * 320 + e.x];
    int busiestOther = 0;
    for (const auto& [pixel, n] : perPixel)
        if (!sixteen.count(pixel)) busiestOther = std::max(busiestOther, n);
    // About 5000 hot events over 16 pixels is some 312 each, so the busiest ordinary pixel has to
    // stay near 100 or below.
    for (uint32_t pixel : sixteen) EXPECT_GT(perPixel[pixel], 3 * busiestOther);
}

TEST(SensorDefects, NoiseFollowsBiasNoiseRefractoryAndMismatchShapeTheStream) {
    auto noiseAt = [](float level) {
        sim::LabelledStream stream(camera("bars"));
        EXPECT_TRUE(stream.setParam("biases.bias_noise", level));
        return take(stream, 100000).count(EventLabel::Noise);
    };
    const double base = static_cast<double>(noiseAt(1.0f));
    // The bias scales the noise in proportion: twice the level, twice the events, within a tenth
    // of the base count.
    EXPECT_NEAR(static_cast<double>(noiseAt(2.0f)), 2 * base, 0.1 * base);
    EXPECT_EQ(noiseAt(0.0f), 0u);

    // The pixels' refractory period: no pixel fires twice within it.
    sim::LabelledStream stream(camera("noise", 32, 32, 1e6));
    // A million events a second over 1024 pixels is roughly one a millisecond for each, so gaps
    // under 500 µs would be common without the dead time.
    ASSERT_TRUE(stream.setParam("defects.refractory_us", 500));
    Taken t = take(stream, 50000);
    std::map<uint32_t, uint64_t> last;
    uint64_t closest = UINT64_MAX;
    for (const Event2D& e : t.events) {
        // For a pixel already present emplace changes nothing and returns the stored time, so the
        // gap is taken before the time is updated.
        auto [it, fresh] = last.emplace(uint32_t(e.y) * 32 + e.x, e.t);
        if (!fresh) {
            closest = std::min(closest, e.t - it->second);
            it->second = e.t;
        }
    }
    EXPECT_GE(closest, 500u);

    // Mismatch: at a raised threshold, which rows of an edge fire depends on
    // the sensor pixel, not only on the edge. Over 0.1 s each column meets
    // one leading edge at most (12 bars 27 columns apart, 16 columns moved).
    auto rowSets = [](float mismatch) {
        sim::LabelledStream s(camera("bars"));
        EXPECT_TRUE(s.setParam("defects.threshold_mismatch", mismatch));
        EXPECT_TRUE(s.setParam("biases.bias_diff_on", 100));
        Taken t = take(s, 100000);
        std::map<uint16_t, std::set<uint16_t>> rows;
        // Only ON events of the signal count, which leaves the leading edges and keeps noise and
        // hot pixels from disturbing the row sets.
        for (size_t i = 0; i < t.events.size(); ++i)
            if (t.labels[i] == EventLabel::Signal && t.events[i].p == 1) rows[t.events[i].x].insert(t.events[i].y);
        // Without mismatch, columns crossed by the same edge fire in the same rows and fall
        // together here, at most one set for each of the 12 bars. With mismatch nearly each column
        // has its own set, so the number grows with the columns.
        std::set<std::set<uint16_t>> distinct;
        for (const auto& [x, set] : rows) distinct.insert(set);
        return std::make_pair(rows.size(), distinct.size());
    };
    const auto [columns, flatSets] = rowSets(0.0f);
    ASSERT_GT(columns, 100u);
    EXPECT_LE(flatSets, 12u);
    EXPECT_GT(rowSets(0.3f).second, columns / 2);

    // With the default thresholds the rate holds whatever the mismatch.
    auto eventsWith = [](float mismatch) {
        sim::LabelledStream s(camera("bars"));
        EXPECT_TRUE(s.setParam("defects.threshold_mismatch", mismatch));
        return take(s, 1000000).events.size();
    };
    const double flat = static_cast<double>(eventsWith(0.0f)), spread = static_cast<double>(eventsWith(0.3f));
    EXPECT_NEAR(spread, flat, 0.01 * flat);
}

TEST(LabelledStream, MatchesTheCameraAndLabelsEveryEvent) {
    // The same setup streamed by a started camera gives the same events.
    sim::SimCameraSetup setup = camera("disc", 160, 120, 5e5);
    // Registers the setup, so that the service can open the camera by its serial.
    sim::setSimulatedCameras({setup});
    std::vector<Event2D> streamed;
    {
        EvCameraService service;
        auto cam = service.open(setup.serial);
        std::mutex mutex;
        cam->addEventCallback([&](Event2D* b, Event2D* e) {
            // The callback and the polling loop below both use the vector, so each takes the lock.
            std::lock_guard<std::mutex> lock(mutex);
            streamed.insert(streamed.end(), b, e);
        });
        cam->start();
        // Waits until the stream's own time reaches 30 ms, with a limit of 3000 * 10 ms = 30 s of
        // real time so a stalled camera can't hang the test.
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!streamed.empty() && streamed.back().t >= 30000) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The camera stops and leaves scope before the events are compared, since that part reads
        // them without the lock.
        cam->stop();
    }
    sim::resetWorld();
    sim::LabelledStream stream(setup);
    Taken t = take(stream, 30000);
    ASSERT_EQ(t.labels.size(), t.events.size());
    ASSERT_EQ(t.input.size(), t.events.size());  // no filter on
    // The camera may run on past 30 ms, so only the common beginning is compared. This check also
    // keeps the loop's index within the streamed events.
    ASSERT_GE(streamed.size(), t.events.size());
    for (size_t i = 0; i < t.events.size(); ++i) {
        ASSERT_EQ(streamed[i].t, t.events[i].t) << i;
        ASSERT_EQ(streamed[i].x, t.events[i].x) << i;
        ASSERT_EQ(streamed[i].y, t.events[i].y) << i;
    }
    EXPECT_GT(t.count(EventLabel::Signal), 0u);
    EXPECT_GT(t.count(EventLabel::Noise), 0u);
    EXPECT_GT(t.count(EventLabel::HotPixel), 0u);
    EXPECT_EQ(t.count(EventLabel::Unknown), 0u);
}

// ---------------------------------------------------------------- replays

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "brevoxa-filter-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

TEST(FilterChain, ReplaysGoThroughTheFilters) {
    // Declared first, so it is destroyed last: the folder goes only after the stream that replays
    // from it.
    TempFolder folder;
    const std::string path = (folder.path / "fixture.bvr").string();
    sim::FixtureRecording recording;
    recording.width = 16;
    recording.height = 16;
    // Pairs of neighbours 50 µs apart every 10 ms, and lone events between.
    for (uint64_t k = 0; k < 20; ++k) {
        // The first event is at 1000 and the last at 191000 + 5000 = 196000, so the recording
        // spans 195000 µs.
        const uint64_t t = 1000 + k * 10000;
        recording.events.push_back(ev(t, 4, 4));
        recording.events.push_back(ev(t + 50, 5, 5));
        recording.events.push_back(ev(t + 5000, 12, 12));
    }
    sim::writeFixtureRecording(path, recording);

    sim::SimCameraSetup setup;
    setup.serial = "FILTER-REPLAY";
    setup.replayPath = path;
    sim::LabelledStream stream(setup);
    ASSERT_EQ(stream.width(), 16);
    ASSERT_TRUE(stream.setParam("activity_filter.enabled", true));
    ASSERT_TRUE(stream.setParam("activity_filter.window_us", 100));
    // Just over the 195000 µs between first and last event: all 60 are taken once, before the
    // replay laps.
    Taken t = take(stream, 195300);
    ASSERT_EQ(t.input.size(), 60u);
    // Only the second of each pair has a recent neighbour, 50 µs old. The first comes 9950 µs
    // after the previous pair, and (12, 12) has no neighbour that fires.
    ASSERT_EQ(t.events.size(), 20u);
    for (const Event2D& e : t.events) EXPECT_EQ(e.x, 5);
    // A recording does not say what caused an event, so replayed ones are labelled Unknown.
    EXPECT_EQ(t.count(EventLabel::Unknown), 20u);

    // Switched off so that the part below measures the refractory filter alone.
    ASSERT_TRUE(stream.setParam("activity_filter.enabled", false));
    ASSERT_TRUE(stream.setParam("refractory.enabled", true));
    ASSERT_TRUE(stream.setParam("refractory.period_us", 20000));
    t = take(stream, 400000);  // laps on: every other event of each pixel
    EXPECT_GT(t.events.size(), 0u);
    // Each pixel fires every 10000 µs: after a pass the next event is dropped, and the one after,
    // at exactly 20000, passes. That is about half, and the limit of 60 % leaves room for where
    // the laps join.
    EXPECT_LT(t.events.size(), t.input.size() * 6 / 10);
}

}  // namespace
