// The simulated stream on sensor time, driven batch by batch without a
// clock: settings changed while streaming (scene, biases, noise, region,
// rate limiter) take over at once without a burst, and the rate limiter
// keeps its cap on every scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/stream_producer.h"

namespace {

using namespace brevoxa;
using namespace brevoxa::driver;

constexpr uint64_t kBatchUs = 300;  // as the SDK thread asks
constexpr uint64_t kBinUs = 33000;  // a viewer's frame

// Streams [0, untilUs) in batches; at changeAtUs (batch-aligned) applies
// change to the shared settings.
struct Stream {
    SharedSettings settings;
    StreamProducer producer;
    std::vector<Event2D> batch;
    std::vector<EventTriggerIn> pulses;
    uint64_t nowUs = 0;
    uint64_t total = 0;
    size_t largestBatch = 0;
    bool inRange = true;  // every event inside the batch it came with
    std::vector<uint64_t> bins;

    Stream(StreamSettings initial, uint16_t width, uint16_t height, double rate, uint64_t seed = 7)
        : settings(std::move(initial)), producer(settings, StreamSetup{width, height, rate, "", seed}) {}

    void run(uint64_t untilUs, const std::function<void(uint64_t, const std::vector<Event2D>&)>& each = {}) {
        for (; nowUs < untilUs; nowUs += kBatchUs) {
            producer.produce(nowUs, nowUs + kBatchUs, batch, pulses);
            largestBatch = std::max(largestBatch, batch.size());
            total += batch.size();
            for (const Event2D& e : batch) {
                inRange = inRange && e.t >= nowUs && e.t < nowUs + kBatchUs;
                const size_t bin = static_cast<size_t>(e.t / kBinUs);
                if (bins.size() <= bin) bins.resize(bin + 1);
                ++bins[bin];
            }
            if (each) each(nowUs, batch);
        }
    }
};

StreamSettings sceneSettings(const std::string& scene) {
    StreamSettings s;
    s.scene = scene;
    return s;
}

// Full bins only: the last one may be cut by the end of the run.
std::vector<uint64_t> fullBins(const Stream& stream) {
    std::vector<uint64_t> bins = stream.bins;
    if (stream.nowUs % kBinUs != 0 && !bins.empty()) bins.pop_back();
    return bins;
}

TEST(DriverSettings, ChangesWhileStreamingTakeOverAtOnceWithoutABurst) {
    struct Case {
        const char* name;
        std::function<void(StreamSettings&)> change;
    };
    const Case cases[] = {
        {"scene disc", [](StreamSettings& s) { s.scene = "disc"; }},
        {"scene noise", [](StreamSettings& s) { s.scene = "noise"; }},
        {"biases",
         [](StreamSettings& s) {
             s.biasDiffOn = 120;
             s.biasDiffOff = -60;
         }},
        {"noise", [](StreamSettings& s) { s.noiseScale = 3.0f; }},
        {"region",
         [](StreamSettings& s) {
             s.roiEnabled = true;
             s.roiX = 40;
             s.roiY = 30;
             s.roiWidth = 200;
             s.roiHeight = 150;
         }},
        {"rate limiter on",
         [](StreamSettings& s) {
             s.rateLimitEnabled = true;
             s.maxEventRate = 400000;
         }},
        {"rate limiter cap", [](StreamSettings& s) { s.maxEventRate = 200000; }},
    };
    constexpr uint64_t kChangeUs = 3'000'000;  // seconds of streaming before the change
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSettings initial = sceneSettings("bars");
        if (std::string(c.name) == "rate limiter cap") {
            initial.rateLimitEnabled = true;
            initial.maxEventRate = 2'000'000;  // above the stream's 1e6: the change starts limiting
        }
        Stream stream(initial, 320, 240, 1e6);
        stream.run(kChangeUs);
        const size_t largestBefore = stream.largestBatch;
        const uint64_t busiestBefore = *std::max_element(stream.bins.begin(), stream.bins.end());
        stream.settings.update(c.change);
        size_t firstAfter = 0;
        uint64_t first100ms = 0;
        stream.run(kChangeUs + 500'000, [&](uint64_t atUs, const std::vector<Event2D>& batch) {
            if (atUs == kChangeUs) firstAfter = batch.size();
            if (atUs < kChangeUs + 100'000) first100ms += batch.size();
        });
        const StreamSettings now = stream.settings.snapshot();
        if (now.rateLimitEnabled) {
            // A new cap holds from the change on, with its small start allowance.
            const double cap = now.maxEventRate;
            EXPECT_LE(static_cast<double>(first100ms),
                      cap * static_cast<double>(100'000 + RateLimiter::kStartUs + kBatchUs) / 1e6);
            EXPECT_GE(static_cast<double>(first100ms), cap * 0.1 * 0.95);
        }
        EXPECT_TRUE(stream.inRange);
        // No catch-up: batches stay the size they were (the scenes differ a
        // little), so the stream's buffers stay as large as they were.
        EXPECT_LE(firstAfter, 2 * largestBefore + 100);
        EXPECT_LE(stream.largestBatch, 2 * largestBefore + 100);
        auto bins = fullBins(stream);
        const uint64_t busiestAfter = *std::max_element(bins.begin() + kChangeUs / kBinUs, bins.end());
        EXPECT_LE(busiestAfter, 2 * busiestBefore);
        // Still streaming: the change took over instead of stopping the
        // stream (a noise scale of 3 or a region still leave plenty).
        EXPECT_GT(bins.back(), 0u);
    }
}

TEST(DriverSettings, SceneSwitchesKeepEveryBinNearItsNeighbours) {
    // Several switches, each after seconds of streaming, as a recording
    // would hold them.
    Stream stream(sceneSettings("bars"), 640, 480, 2e6);
    const char* scenes[] = {"disc", "noise", "bars", "disc"};
    for (const char* scene : scenes) {
        stream.run(stream.nowUs + 1'500'000);
        stream.settings.update([&](StreamSettings& s) { s.scene = scene; });
    }
    stream.run(stream.nowUs + 1'000'000);
    EXPECT_TRUE(stream.inRange);
    auto bins = fullBins(stream);
    ASSERT_GE(bins.size(), 200u);
    // 2e6 events/s: 66,000 in each 33 ms bin, give or take the scenes' steps.
    for (size_t i = 1; i < bins.size(); ++i) {
        SCOPED_TRACE("bin " + std::to_string(i));
        ASSERT_GT(bins[i], 0u);
        const double ratio = static_cast<double>(bins[i]) / static_cast<double>(bins[i - 1]);
        EXPECT_GT(ratio, 1.0 / 1.5);
        EXPECT_LT(ratio, 1.5);
    }
    const double seconds = static_cast<double>(stream.nowUs) / 1e6;
    EXPECT_NEAR(static_cast<double>(stream.total) / seconds, 2e6, 0.1 * 2e6);
    // One batch of the busiest scene is a few thousand events; a catch-up
    // over seconds would be millions.
    EXPECT_LT(stream.largestBatch, 40000u);
}

// Events per millisecond of sensor time over [0, untilUs).
std::vector<uint64_t> perMillisecond(const std::string& scene, const StreamSettings& limits, uint64_t untilUs,
                                     std::vector<uint32_t>* perMicrosecond = nullptr) {
    StreamSettings settings = limits;
    settings.scene = scene;
    Stream stream(settings, 1280, 720, 5e6);
    std::vector<uint64_t> counts(untilUs / 1000);
    if (perMicrosecond) perMicrosecond->assign(untilUs, 0);
    stream.run(untilUs, [&](uint64_t, const std::vector<Event2D>& batch) {
        for (const Event2D& e : batch) {
            ++counts[e.t / 1000];
            if (perMicrosecond) ++(*perMicrosecond)[e.t];
        }
    });
    return counts;
}

StreamSettings capped(int32_t maxEventRate) {
    StreamSettings s;
    s.rateLimitEnabled = true;
    s.maxEventRate = maxEventRate;
    return s;
}

uint64_t sum(const std::vector<uint64_t>& v) {
    uint64_t n = 0;
    for (uint64_t x : v) n += x;
    return n;
}

TEST(DriverSettings, RateLimiterKeepsItsCapOnEveryScene) {
    constexpr uint64_t kRunUs = 3'000'000;
    for (const char* scene : {"bars", "disc", "noise"}) {
        SCOPED_TRACE(scene);
        std::vector<uint32_t> inputPerUs;
        const uint64_t input = sum(perMillisecond(scene, StreamSettings{}, kRunUs, &inputPerUs));
        ASSERT_NEAR(static_cast<double>(input), 5e6 * 3, 0.1 * 5e6 * 3);

        // Above the cap: the cap, over every second of sensor time.
        for (int32_t cap : {1'000'000, 4'000'000}) {
            SCOPED_TRACE(cap);
            auto out = perMillisecond(scene, capped(cap), kRunUs);
            double low = 1e18, high = 0;
            for (size_t from = 0; from + 1000 <= out.size(); from += 10) {
                uint64_t n = 0;
                for (size_t i = from; i < from + 1000; ++i) n += out[i];
                low = std::min(low, static_cast<double>(n));
                high = std::max(high, static_cast<double>(n));
            }
            EXPECT_GE(low, 0.95 * cap);
            EXPECT_LE(high, 1.05 * cap);
        }

        // Below the cap: nothing dropped, at a cap far above the input and at
        // one just above its busiest 100 ms.
        EXPECT_EQ(sum(perMillisecond(scene, capped(8'000'000), kRunUs)), input);
        uint64_t busiest = 0, window = 0;
        for (size_t t = 0; t < inputPerUs.size(); ++t) {
            window += inputPerUs[t];
            if (t >= 100'000) window -= inputPerUs[t - 100'000];
            busiest = std::max(busiest, window);
        }
        const int32_t justAbove = static_cast<int32_t>(busiest * 10 + 10);
        SCOPED_TRACE("cap just above the busiest 100 ms: " + std::to_string(justAbove));
        EXPECT_EQ(sum(perMillisecond(scene, capped(justAbove), kRunUs)), input);
    }
}

TEST(DriverSettings, RateLimiterHoldsAtMostAWindowAfterEmptyBatches) {
    // A second of empty batches, then a burst far above the cap: the burst
    // passes at most the bucket (100 ms at the cap) and its own batch's share.
    struct Case {
        int32_t cap;
        uint64_t burstSpanUs;
    };
    for (const Case& c : {Case{200'000, kBatchUs}, Case{1'000'000, kBatchUs}, Case{1'000'000, 10'000}}) {
        SCOPED_TRACE(std::to_string(c.cap) + "/s, burst over " + std::to_string(c.burstSpanUs) + " us");
        RateLimiter limiter;
        limiter.configure(true, c.cap);
        std::vector<Event2D> batch;
        for (uint64_t t = 0; t < 1'000'000; t += kBatchUs) limiter.apply(batch, kBatchUs);
        batch.assign(static_cast<size_t>(c.cap), Event2D{1'000'000, 1, 1, 1});
        limiter.apply(batch, c.burstSpanUs);
        const double most =
            static_cast<double>(c.cap) * static_cast<double>(RateLimiter::kWindowUs + c.burstSpanUs) / 1e6;
        EXPECT_LE(static_cast<double>(batch.size()), most);
        EXPECT_GE(static_cast<double>(batch.size()), most - 1);
    }
}

TEST(DriverSettings, RateLimiterDropsEvenlyOverEachBatch) {
    // Two streams with the same source, one limited: the kept events are a
    // subsequence of the batch, with no long run dropped.
    for (const char* scene : {"bars", "noise"}) {
        SCOPED_TRACE(scene);
        Stream all(sceneSettings(scene), 640, 480, 5e6);
        StreamSettings limited = capped(1'000'000);
        limited.scene = scene;
        Stream kept(limited, 640, 480, 5e6);
        size_t checked = 0;
        for (int i = 0; i < 2000; ++i) {
            all.run(all.nowUs + kBatchUs);
            kept.run(kept.nowUs + kBatchUs);
            const auto& in = all.batch;
            const auto& out = kept.batch;
            ASSERT_LE(out.size(), in.size());
            if (out.empty() || out.size() == in.size()) continue;
            size_t at = 0, widestGap = 0, last = 0;
            bool first = true;
            for (const Event2D& e : out) {
                while (at < in.size() && !(in[at].t == e.t && in[at].x == e.x && in[at].y == e.y && in[at].p == e.p))
                    ++at;
                ASSERT_LT(at, in.size()) << "a kept event that the source did not produce";
                widestGap = std::max(widestGap, first ? at : at - last);
                first = false;
                last = at++;
            }
            widestGap = std::max(widestGap, in.size() - last);
            EXPECT_LE(widestGap, in.size() / out.size() + 2);
            ++checked;
        }
        EXPECT_GT(checked, 100u);
    }
}

}  // namespace
