// A simulated camera generates its batches a few ahead of delivering them:
// a setting changed while streaming must still reach the stream within a
// few batches of sensor time, and delivery stays in time order without gaps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "sim/stream_pipeline.h"

namespace {

using namespace brevoxa;
namespace sim = brevoxa_sim;
using Clock = std::chrono::steady_clock;

TEST(DriverProduceAhead, ASettingChangedWhileStreamingReachesTheStreamWithinAFewBatches) {
    sim::SimCameraSetup setup;
    setup.serial = "SIM-AHEAD";
    setup.width = 160;
    setup.height = 120;
    setup.eventRate = 2e6;
    setup.scene = "noise";
    sim::setSimulatedCameras({setup});
    {
        EvCameraService service;
        auto camera = service.open(setup.serial);
        ASSERT_TRUE(camera);
        std::mutex mutex;
        std::vector<Event2D> events;
        std::atomic<uint64_t> lastUs{0};
        bool ordered = true;
        camera->addEventCallback([&](Event2D* b, Event2D* e) {
            if (b == e) return;
            std::lock_guard<std::mutex> lock(mutex);
            for (Event2D* p = b; p != e; ++p) {
                if (!events.empty() && p->t < events.back().t) ordered = false;
                events.push_back(*p);
            }
            lastUs = (e - 1)->t;
        });
        auto waitUntil = [&](uint64_t us) {
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (lastUs.load() < us && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return lastUs.load() >= us;
        };
        ASSERT_TRUE(camera->start());
        ASSERT_TRUE(waitUntil(100'000));
        auto roi = camera->getTool(ToolType::RegionOfInterest);
        ASSERT_TRUE(roi);
        ASSERT_TRUE(roi->setIntParameter("x", 10));
        ASSERT_TRUE(roi->setIntParameter("y", 20));
        ASSERT_TRUE(roi->setIntParameter("width", 30));
        ASSERT_TRUE(roi->setIntParameter("height", 40));
        ASSERT_TRUE(roi->setBoolParameter("enabled", true));
        const uint64_t changedUs = lastUs.load();
        ASSERT_TRUE(waitUntil(changedUs + 100'000));
        camera->stop();
        camera->close();

        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(ordered);
        // When the change returns, batch k (300 us each, from 0) may have
        // been taken and not yet delivered, so changedUs lies in batch k - 1
        // or later; batches k + 1 ... k + kSmallAhead may have been planned
        // under the old settings. Every batch from (changedUs's batch)
        // + kSmallAhead + 2 on is planned after the change. A bound by
        // batches, not by changedUs plus a time: changedUs may lie anywhere
        // inside its batch.
        constexpr uint64_t kBatchUs = 300;
        const uint64_t newFromUs = (changedUs / kBatchUs + driver::StreamPipeline::kSmallAhead + 2) * kBatchUs;
        size_t outsideBefore = 0, outsideAfter = 0, insideAfter = 0;
        for (const Event2D& e : events) {
            const bool inside = e.x >= 10 && e.x < 40 && e.y >= 20 && e.y < 60;
            if (e.t < changedUs) outsideBefore += !inside;
            if (e.t >= newFromUs) (inside ? insideAfter : outsideAfter) += 1;
        }
        EXPECT_GT(outsideBefore, 1000u);
        EXPECT_GT(insideAfter, 1000u);
        EXPECT_EQ(outsideAfter, 0u);
    }
    sim::resetWorld();
}

}  // namespace
