// The stream's pipeline plans batches in order, fills the large ones on
// helper threads, several at once, and finishes them in order: the stream
// must be the one StreamProducer::produce gives batch after batch, whatever
// the helpers' timing, with the sensor's defects and with every stage of
// the finishing (region, filters, rate limiter, external signal) at work.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/stream_pipeline.h"
#include "threads/helper_pool.h"

namespace {

using brevoxa::Event2D;
using brevoxa::EventTriggerIn;
using namespace brevoxa::driver;

constexpr uint64_t kBatchUs = 300;
constexpr int kBatches = 60;

struct Stream {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> pulses;
    size_t largeBatches = 0;  // those the helpers fill
};

StreamSetup setupAt(double rate) { return StreamSetup{1280, 720, rate, "", 7}; }

Stream sequential(const StreamSettings& settings, double rate) {
    SharedSettings shared{settings};
    StreamProducer producer(shared, setupAt(rate));
    Stream out;
    std::vector<Event2D> batch;
    std::vector<EventTriggerIn> pulses;
    for (int b = 0; b < kBatches; ++b) {
        producer.produce(b * kBatchUs, (b + 1) * kBatchUs, batch, pulses);
        out.largeBatches += batch.size() >= StreamPipeline::kHandOffEvents;
        out.events.insert(out.events.end(), batch.begin(), batch.end());
        out.pulses.insert(out.pulses.end(), pulses.begin(), pulses.end());
    }
    return out;
}

Stream pipelined(const StreamSettings& settings, double rate, size_t helpers) {
    SharedSettings shared{settings};
    StreamProducer producer(shared, setupAt(rate));
    Stream out;
    BatchEvents batch;
    std::vector<EventTriggerIn> pulses;
    StreamPipeline pipeline(producer, kBatchUs, helpers);
    for (int b = 0; b < kBatches; ++b) {
        pipeline.take(b * kBatchUs, batch, pulses);
        out.events.insert(out.events.end(), batch.begin(), batch.end());
        out.pulses.insert(out.pulses.end(), pulses.begin(), pulses.end());
    }
    return out;
}

bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].t != b[i].t || a[i].x != b[i].x || a[i].y != b[i].y || a[i].p != b[i].p) return false;
    return true;
}

bool samePulses(const std::vector<EventTriggerIn>& a, const std::vector<EventTriggerIn>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].t != b[i].t || a[i].p != b[i].p || a[i].id != b[i].id) return false;
    return true;
}

TEST(StreamPipeline, GivesTheStreamOfProduceWhateverTheHelpers) {
    StreamSettings defaults;
    StreamSettings finishing;
    finishing.scene = "disc";
    finishing.biasDiffOn = 30;
    finishing.noiseScale = 3.0f;
    finishing.roiEnabled = true;
    finishing.roiX = 100;
    finishing.roiY = 50;
    finishing.roiWidth = 900;
    finishing.roiHeight = 600;
    finishing.refractoryEnabled = true;
    finishing.refractoryPeriodUs = 500;
    finishing.rateLimitEnabled = true;
    finishing.maxEventRate = 150'000'000;
    finishing.triggerEnabled = true;
    finishing.triggerPeriodUs = 1000;
    StreamSettings noise;
    noise.scene = "noise";
    const struct {
        const char* name;
        const StreamSettings* settings;
        double rate;
    } cases[] = {
        {"bars, defaults, 200 Mev/s", &defaults, 200e6},
        {"disc, every finishing stage, 400 Mev/s", &finishing, 400e6},
        {"noise, 150 Mev/s", &noise, 150e6},
        // Batches too small for the helpers: the planning thread fills them.
        {"bars, defaults, 5 Mev/s", &defaults, 5e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream alone = sequential(*c.settings, c.rate);
        ASSERT_FALSE(alone.events.empty());
        // Large enough, even after the rate limiter, for the helpers.
        if (c.rate >= 100e6) {
            EXPECT_GE(alone.largeBatches, static_cast<size_t>(kBatches / 3));
        }
        for (size_t helpers : {0, 1, 3, 8}) {
            SCOPED_TRACE(helpers);
            const Stream made = pipelined(*c.settings, c.rate, helpers);
            EXPECT_TRUE(sameEvents(made.events, alone.events)) << made.events.size() << " vs " << alone.events.size();
            EXPECT_TRUE(samePulses(made.pulses, alone.pulses));
        }
    }
}

// Helpers that are all busy elsewhere (put off their cores, on a loaded
// machine) must not hold the stream up: the taker fills the batches no
// helper has begun. Each pool thread is held until the stream is taken, or
// for 30 s, which a stream waiting for them would run into.
TEST(StreamPipeline, TheTakerFillsTheBatchesNoHelperHasBegun) {
    brevoxa::threads::HelperPool& pool = brevoxa::threads::HelperPool::shared();
    // Owned by the holding jobs too: a thread that had no fill to run may
    // still be leaving its wait when this test returns.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false, timedOut = false;
        unsigned holding = 0;
    };
    auto hold = std::make_shared<Hold>();
    for (unsigned i = 0; i < pool.threads(); ++i) {
        pool.post("test-hold", [hold] {
            std::unique_lock<std::mutex> lock(hold->mutex);
            ++hold->holding;
            hold->changed.notify_all();
            if (!hold->changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold->released; }))
                hold->timedOut = true;
        });
    }
    {
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->changed.wait(lock, [&] { return hold->holding == pool.threads(); });
    }
    const StreamSettings defaults;
    const Stream alone = sequential(defaults, 200e6);
    ASSERT_GE(alone.largeBatches, static_cast<size_t>(kBatches / 3));
    SharedSettings shared{defaults};
    StreamProducer producer(shared, setupAt(200e6));
    Stream made;
    {
        StreamPipeline pipeline(producer, kBatchUs, 3);
        BatchEvents batch;
        std::vector<EventTriggerIn> pulses;
        for (int b = 0; b < kBatches; ++b) {
            pipeline.take(b * kBatchUs, batch, pulses);
            made.events.insert(made.events.end(), batch.begin(), batch.end());
        }
        std::lock_guard<std::mutex> lock(hold->mutex);
        EXPECT_FALSE(hold->timedOut);
        // The fills posted wait behind the held threads; the pipeline's
        // end waits for them.
        hold->released = true;
        hold->changed.notify_all();
    }
    EXPECT_TRUE(sameEvents(made.events, alone.events));
}

// A thread of the stream held (as one put off its core on a busy machine),
// from the first batch at or after `from` it would plan or fill, until the
// taker is `after` batches past it or 30 s have gone by; a stream that waited
// for it runs into the 30 s.
struct Stall {
    explicit Stall(uint64_t from, uint64_t after) : from(from), after(after) {}
    const uint64_t from, after;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false, timedOut = false;
    uint64_t seq = 0;

    void hold(uint64_t at) {
        std::unique_lock<std::mutex> lock(mutex);
        if (held || at < from) return;
        held = true;
        seq = at;
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) timedOut = true;
    }
    void taken(uint64_t b) {
        std::lock_guard<std::mutex> lock(mutex);
        if (held && !released && b >= seq + after) {
            released = true;
            changed.notify_all();
        }
    }
};

Stream pipelinedWith(const std::shared_ptr<Stall>& stall, bool planner) {
    SharedSettings shared{StreamSettings{}};
    StreamProducer producer(shared, setupAt(200e6));
    StreamPipeline::Stalls stalls;
    (planner ? stalls.planner : stalls.helper) = [stall](uint64_t seq) { stall->hold(seq); };
    Stream out;
    {
        StreamPipeline pipeline(producer, kBatchUs, 3, stalls);
        BatchEvents batch;
        std::vector<EventTriggerIn> pulses;
        for (int b = 0; b < kBatches; ++b) {
            pipeline.take(b * kBatchUs, batch, pulses);
            out.events.insert(out.events.end(), batch.begin(), batch.end());
            stall->taken(static_cast<uint64_t>(b));
        }
        stall->taken(UINT64_MAX);
    }
    return out;
}

// The planner held: the taker plans the batches itself. A helper held in
// the middle of a fill until its batch's slot holds a later batch: the
// taker fills that batch again and goes on, and the late fill, when it
// ends, changes nothing.
TEST(StreamPipeline, AThreadHeldOffItsCoreHoldsNothingUp) {
    const Stream alone = sequential(StreamSettings{}, 200e6);
    ASSERT_GE(alone.largeBatches, static_cast<size_t>(kBatches / 3));
    for (bool planner : {true, false}) {
        SCOPED_TRACE(planner ? "planner held" : "helper held");
        // Past every slot (3 helpers + 4) for the helper's batch.
        auto stall = std::make_shared<Stall>(3, planner ? 20 : 12);
        const Stream made = pipelinedWith(stall, planner);
        std::lock_guard<std::mutex> lock(stall->mutex);
        EXPECT_TRUE(stall->held);
        EXPECT_FALSE(stall->timedOut);
        EXPECT_TRUE(sameEvents(made.events, alone.events)) << made.events.size() << " vs " << alone.events.size();
    }
}

}  // namespace
