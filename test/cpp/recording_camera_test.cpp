// What a recording holds while and after the camera streams: partial blocks
// reach the file soon at a low rate, trigger pulses come before the events
// that follow them, a second recording after a restart is not empty; and
// stop() and close() return only once no callback runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "recording_test_util.h"

namespace {

using namespace brevoxa;
namespace sim = brevoxa_sim;
using Clock = std::chrono::steady_clock;
using recording_test::readAll;
using recording_test::TempFolder;

constexpr auto kPatience = std::chrono::seconds(30);  // the machine may be loaded

class RecordingCamera : public ::testing::Test {
protected:
    void SetUp() override { sim::clearFaults(); }
    void TearDown() override { sim::resetWorld(); }

    std::shared_ptr<ICamera> open(double rate, const std::string& scene = "noise") {
        sim::SimCameraSetup setup;
        setup.serial = "REC-CAM";
        setup.width = 160;
        setup.height = 120;
        setup.eventRate = rate;
        setup.scene = scene;
        sim::setSimulatedCameras({setup});
        return service.open("REC-CAM");
    }

    EvCameraService service;
};

// The newest event time delivered so far.
struct LastTime {
    std::atomic<uint64_t> us{0};
    std::atomic<uint64_t> events{0};
    EventCallback callback() {
        return [this](Event2D* b, Event2D* e) {
            if (b != e) us.store((e - 1)->t);
            events.fetch_add(uint64_t(e - b));
        };
    }
    bool waitFor(uint64_t sensorUs) const {
        auto deadline = Clock::now() + kPatience;
        while (us.load() < sensorUs) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(RecordingCamera, AtALowRateEventsReachTheFileWithin700Milliseconds) {
    TempFolder folder;
    auto camera = open(2000);  // a block of 32768 events would take 16 s to fill
    LastTime seen;
    camera->addEventCallback(seen.callback());
    ASSERT_TRUE(camera->start());
    const std::string path = folder.file("slow.brec");
    ASSERT_TRUE(camera->startRecording(path));
    ASSERT_TRUE(seen.waitFor(100000));
    const uint64_t deliveredUs = seen.us.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Read while the recording goes on: the file has no footer yet.
    recording_test::Contents c = readAll(path);
    camera->stopRecording();
    camera->stop();
    ASSERT_TRUE(c.opened);
    ASSERT_FALSE(c.events.empty()) << "nothing on disk after 700 ms";
    EXPECT_GE(c.events.back().t, deliveredUs) << "events delivered 700 ms ago are still held back";
}

TEST_F(RecordingCamera, TriggerPulsesComeBeforeTheEventBlocksOfALiveFile) {
    TempFolder folder;
    auto camera = open(2e6, "bars");  // full blocks written straight away
    auto trigger = camera->getTool(ToolType::TriggerIn);
    ASSERT_TRUE(trigger->set("period_us", 4000));
    ASSERT_TRUE(trigger->set("enabled", true));
    LastTime seen;
    camera->addEventCallback(seen.callback());
    ASSERT_TRUE(camera->start());
    const std::string path = folder.file("pulses.brec");
    ASSERT_TRUE(camera->startRecording(path));
    const uint64_t from = seen.us.load();
    ASSERT_TRUE(seen.waitFor(from + 400000));
    recording_test::Contents c = readAll(path);  // still recording
    camera->stopRecording();
    camera->stop();
    ASSERT_TRUE(c.opened);
    ASSERT_GT(c.events.size(), 65536u) << "fewer than two blocks on disk";
    const uint64_t first = c.events.front().t, last = c.events.back().t;
    // A pulse every 2 ms; every one inside the events' span has been written
    // before the event blocks after it (the span's edges may miss one).
    size_t inside = 0;
    for (const EventTriggerIn& t : c.triggers)
        if (t.t >= first && t.t <= last) ++inside;
    const size_t expected = size_t((last - first) / 2000);
    EXPECT_GE(inside + 2, expected) << c.triggers.size() << " pulses for " << (last - first) << " us of events";
    for (size_t i = 1; i < c.triggers.size(); ++i) ASSERT_LE(c.triggers[i - 1].t, c.triggers[i].t);
}

// A callback that takes its time and tracks whether it is running.
struct SlowCallback {
    std::atomic<int> running{0};
    std::atomic<uint64_t> calls{0};
    EventCallback callback() {
        return [this](Event2D*, Event2D*) {
            running.fetch_add(1);
            calls.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            running.fetch_sub(1);
        };
    }
};

TEST_F(RecordingCamera, StopAndCloseReturnOnlyOnceNoCallbackRuns) {
    for (const char* how : {"stop", "close"}) {
        SCOPED_TRACE(how);
        auto camera = open(1e5);
        SlowCallback slow;
        camera->addEventCallback(slow.callback());
        ASSERT_TRUE(camera->start());
        // Callbacks run back to back: one is almost always under way.
        auto deadline = Clock::now() + kPatience;
        while (slow.calls.load() < 5 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(slow.calls.load(), 5u);
        if (std::string(how) == "stop")
            camera->stop();
        else
            camera->close();
        EXPECT_EQ(slow.running.load(), 0) << how << "() returned while a callback ran";
        const uint64_t calls = slow.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(slow.calls.load(), calls) << "a callback ran after " << how << "()";
        EXPECT_EQ(slow.running.load(), 0);
        camera.reset();
        sim::resetWorld();
    }
}

TEST_F(RecordingCamera, SecondRecordingAfterAStreamRestartIsNotEmpty) {
    TempFolder folder;
    auto camera = open(5e5, "bars");
    LastTime seen;
    camera->addEventCallback(seen.callback());
    uint64_t counts[2] = {0, 0};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(camera->start());  // sensor time starts again at 0
        const std::string path = folder.file("round" + std::to_string(round) + ".brec");
        ASSERT_TRUE(camera->startRecording(path));
        seen.us.store(0);
        ASSERT_TRUE(seen.waitFor(150000));
        ASSERT_TRUE(camera->stopRecording());
        camera->stop();
        recording_test::Contents c = readAll(path);
        ASSERT_TRUE(c.opened);
        counts[round] = c.events.size();
        EXPECT_GT(c.events.size(), 10000u);
        if (!c.events.empty()) {
            EXPECT_LT(c.events.front().t, 100000u) << "the recording does not start near the stream's start";
        }
    }
    EXPECT_GT(counts[1], counts[0] / 4);
}

}  // namespace
