// The events each filter of the stream removed in the last second: the
// tally's windows on sensor time, and the figures the filter tools report
// while a stream runs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "sim/filter_counts.h"

namespace {

using namespace brevoxa;
using namespace brevoxa::driver;
namespace sim = brevoxa_sim;

StageCounts only(FilterStage stage, uint64_t n) {
    StageCounts c{};
    c[stage] = n;
    return c;
}

TEST(FilterTally, PublishesEachCompletedSecondOfSensorTime) {
    struct Step {
        uint64_t fromUs;
        StageCounts removed;
        uint64_t regionAfter, rateAfter;  // published once the batch is added
    };
    const Step steps[] = {
        {0, only(kStageRegion, 5), 0, 0},            // nothing completed yet
        {400000, only(kStageRegion, 7), 0, 0},       // same second
        {999999, only(kStageRateLimiter, 2), 0, 0},  // still second 0
        {1000000, only(kStageRegion, 1), 12, 2},     // second 0 done: 5 + 7, and 2
        {1500000, only(kStageRegion, 4), 12, 2},
        {2000000, {}, 5, 0},                     // second 1: 1 + 4
        {4300000, only(kStageRegion, 9), 0, 0},  // seconds 2 and 3 passed with nothing after second 2
        {5000000, {}, 9, 0},
    };
    RemovedPerSecond published;
    {
        FilterTally tally(published);
        for (const Step& s : steps) {
            tally.add(s.fromUs, s.removed);
            EXPECT_EQ(published.get(kStageRegion), s.regionAfter) << "after the batch at " << s.fromUs;
            EXPECT_EQ(published.get(kStageRateLimiter), s.rateAfter) << "after the batch at " << s.fromUs;
            EXPECT_EQ(published.get(kStageActivity), 0u);
        }
    }
    EXPECT_EQ(published.get(kStageRegion), 0u) << "a stopped stream removes nothing";
}

TEST(FilterTally, ANewStreamStartsFromZero) {
    RemovedPerSecond published;
    published.publish(only(kStageHotPixels, 40));
    FilterTally tally(published);
    EXPECT_EQ(published.get(kStageHotPixels), 0u);
}

// ---------------------------------------------------------------- through the tools

sim::SimCameraSetup camera() {
    sim::SimCameraSetup setup;
    setup.serial = "COUNTS-T";
    setup.scene = "bars";
    setup.width = 320;
    setup.height = 240;
    setup.eventRate = 1e6;
    return setup;
}

// The int a tool reports for the public name, registered or basic; -1 when none.
int readInt(sim::LabelledStream& stream, const std::string& publicName) {
    const size_t dot = publicName.find('.');
    const std::string toolName = publicName.substr(0, dot), name = publicName.substr(dot + 1);
    for (const ToolInfo& info : stream.tools()) {
        if (info.name != toolName) continue;
        auto tool = stream.tool(info.type);
        if (!tool->descriptors().empty()) {
            auto value = tool->get(name);
            return value && std::holds_alternative<int>(*value) ? std::get<int>(*value) : -1;
        }
        int value = -1;
        return tool->getIntParameter(name, value) ? value : -1;
    }
    return -1;
}

const char* const kFilters[] = {"roi", "hot_pixels", "refractory", "activity_filter", "erc"};

// Batches of 300 µs whose start falls in [0, 1 s): the stream's first second.
constexpr uint64_t kFirstSecondUs = 1000200;

TEST(FilterCounts, EachFilterCountsWhatItRemovedInTheLastSecond) {
    struct Case {
        const char* filter;
        std::vector<std::pair<const char*, ParamValue>> settings;
    };
    const Case cases[] = {
        {"roi", {{"roi.width", 100}, {"roi.enabled", true}}},
        {"refractory", {{"refractory.period_us", 20000}, {"refractory.enabled", true}}},
        {"activity_filter", {{"activity_filter.enabled", true}}},
        {"erc", {{"erc.max_event_rate", 200000}, {"erc.enabled", true}}},
    };
    for (const Case& c : cases) {
        sim::LabelledStream stream(camera());
        for (const auto& [name, value] : c.settings) ASSERT_TRUE(stream.setParam(name, value)) << name;
        std::vector<Event2D> events;
        std::vector<sim::EventLabel> labels, input;
        stream.produce(kFirstSecondUs, events, labels, &input);
        // The one filter on removed k of the n events the sensor made.
        const int k = static_cast<int>(input.size() - events.size());
        ASSERT_GT(k, 1000) << c.filter;
        EXPECT_EQ(readInt(stream, std::string(c.filter) + ".removed_per_s"), 0) << c.filter << ": second not over";
        stream.produce(300, events, labels);
        for (const char* filter : kFilters) {
            const int expected = std::string(filter) == c.filter ? k : 0;
            EXPECT_EQ(readInt(stream, std::string(filter) + ".removed_per_s"), expected) << c.filter << ": " << filter;
        }
    }
}

TEST(FilterCounts, StagesFollowTheChainAndTheFiguresCannotBeSet) {
    sim::LabelledStream stream(camera());
    for (size_t i = 0; i < std::size(kFilters); ++i) {
        const std::string filter = kFilters[i];
        EXPECT_EQ(readInt(stream, filter + ".stage"), static_cast<int>(i) + 1) << filter;
        EXPECT_FALSE(stream.setParam(filter + ".stage", 1)) << filter;
        EXPECT_FALSE(stream.setParam(filter + ".removed_per_s", 0)) << filter;
    }
}

}  // namespace
