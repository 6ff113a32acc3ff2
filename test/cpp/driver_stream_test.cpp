// Simulated cameras: pacing, ordering, statistics, tools that change the
// stream, scene switches while streaming and recording, recordings (trigger
// pulses included), replay, the environment settings and handles destroyed
// while streaming.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "temp_dir.h"

namespace {

using namespace brevoxa;
namespace sim = brevoxa_sim;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded.
constexpr auto kPatience = std::chrono::seconds(30);

using TempFolder = brevoxa_test::TempDir;

// Collects what a camera delivers; checks order and the thread on the way.
struct Collector {
    std::mutex mutex;
    std::vector<Event2D> events;
    size_t batches = 0;
    bool ordered = true;
    uint64_t widestBatchUs = 0;
    std::thread::id thread;
    bool oneThread = true;
    uint64_t keepFromUs = 0;  // events before this are counted, not kept

    EventCallback callback() {
        return [this](Event2D* b, Event2D* e) {
            std::lock_guard<std::mutex> lock(mutex);
            if (thread == std::thread::id()) thread = std::this_thread::get_id();
            oneThread = oneThread && thread == std::this_thread::get_id();
            ++batches;
            if (b == e) return;
            widestBatchUs = std::max<uint64_t>(widestBatchUs, (e - 1)->t - b->t);
            for (Event2D* p = b; p != e; ++p) {
                if (!events.empty() && p->t < events.back().t) ordered = false;
                if (p->t >= keepFromUs || events.empty()) events.push_back(*p);
            }
        };
    }
    uint64_t lastUs() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.empty() ? 0 : events.back().t;
    }
    bool waitUntilSensorUs(uint64_t us) {
        auto deadline = Clock::now() + kPatience;
        while (lastUs() < us) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Events with fromUs <= t < toUs.
    std::vector<Event2D> window(uint64_t fromUs, uint64_t toUs) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Event2D> out;
        for (const auto& e : events)
            if (e.t >= fromUs && e.t < toUs) out.push_back(e);
        return out;
    }
};

class DriverStream : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clearFaults();
        sim::clearCallLogs();
    }
    void TearDown() override { sim::resetWorld(); }

    sim::SimCameraSetup smallCamera(double rate = 1e6, const std::string& scene = "bars") {
        sim::SimCameraSetup setup;
        setup.serial = "SIM-T";
        setup.width = 160;
        setup.height = 120;
        setup.eventRate = rate;
        setup.scene = scene;
        return setup;
    }
};

TEST_F(DriverStream, DefaultWorldHasOneCamera) {
    sim::resetWorld();
    EvCameraService service;
    auto cameras = service.listCameras();
    if (std::getenv("BREVOXA_SIM_CAMERAS") || std::getenv("BREVOXA_SIM_REPLAY")) GTEST_SKIP();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].serial, "BVX-SIM-0001");
    EXPECT_EQ(cameras[0].productName, "Brevoxa EVK Sim");
    EXPECT_EQ(cameras[0].manufacturerName, "Brevoxa");
    EXPECT_EQ(cameras[0].firmwareVersion, "1.0.0");
    auto camera = service.open("BVX-SIM-0001");
    ASSERT_NE(camera, nullptr);
    if (!std::getenv("BREVOXA_SIM_SIZE")) {
        EXPECT_EQ(camera->getWidth(), 1280);
        EXPECT_EQ(camera->getHeight(), 720);
    }
    auto other = service.open("BVX-SIM-0001");
    EXPECT_NE(camera, other);  // a new handle each time
}

TEST_F(DriverStream, ScenesStreamInTimeOrderPacedOnOneThread) {
    for (const char* scene : {"bars", "disc", "noise"}) {
        SCOPED_TRACE(scene);
        sim::setSimulatedCameras({smallCamera(1e6, scene)});
        EvCameraService service;
        auto camera = service.open("SIM-T");
        Collector got;
        camera->addEventCallback(got.callback());
        auto before = Clock::now();
        ASSERT_TRUE(camera->start());
        ASSERT_TRUE(got.waitUntilSensorUs(200000));
        auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
        camera->stop();
        std::lock_guard<std::mutex> lock(got.mutex);
        EXPECT_TRUE(got.ordered);
        EXPECT_TRUE(got.oneThread);
        EXPECT_NE(got.thread, std::this_thread::get_id());
        EXPECT_LT(got.events.front().t, 5000u);  // sensor time counts from the stream's start
        EXPECT_LE(got.widestBatchUs, 1000u);     // batches of a few hundred microseconds
        // Paced: sensor time never runs ahead of the wall clock.
        EXPECT_LE(static_cast<int64_t>(got.events.back().t), wall + 1000);
        bool bothPolarities = false, inside = true;
        for (const auto& e : got.events) {
            bothPolarities = bothPolarities || e.p != got.events.front().p;
            inside = inside && e.x < 160 && e.y < 120 && e.p <= 1;
        }
        EXPECT_TRUE(bothPolarities);
        EXPECT_TRUE(inside);
    }
}

TEST_F(DriverStream, OddSensorSizesStayInBounds) {
    const std::pair<uint16_t, uint16_t> sizes[] = {{1, 1}, {3, 2}, {2000, 1}, {1, 500}};
    for (const char* scene : {"bars", "disc", "noise"}) {
        for (auto [w, h] : sizes) {
            SCOPED_TRACE(std::string(scene) + " " + std::to_string(w) + "x" + std::to_string(h));
            sim::SimCameraSetup setup = smallCamera(2e5, scene);
            setup.width = w;
            setup.height = h;
            sim::setSimulatedCameras({setup});
            EvCameraService service;
            auto camera = service.open("SIM-T");
            Collector got;
            camera->addEventCallback(got.callback());
            ASSERT_TRUE(camera->start());
            ASSERT_TRUE(got.waitUntilSensorUs(20000));
            camera->stop();
            std::lock_guard<std::mutex> lock(got.mutex);
            EXPECT_TRUE(got.ordered);
            for (const auto& e : got.events) ASSERT_TRUE(e.x < w && e.y < h);
        }
    }
}

TEST_F(DriverStream, StopEndsDeliveryAndRestartCountsFromZero) {
    sim::setSimulatedCameras({smallCamera()});
    EvCameraService service;
    auto camera = service.open("SIM-T");
    std::atomic<size_t> calls{0};
    std::atomic<uint64_t> firstUs{~0ull};
    camera->addEventCallback([&](Event2D* b, Event2D* e) {
        if (b != e && calls.load() == 0) firstUs = b->t;
        ++calls;
    });
    ASSERT_TRUE(camera->start());
    auto deadline = Clock::now() + kPatience;
    while (calls.load() < 20 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(calls.load(), 20u);
    ASSERT_TRUE(camera->stop());
    size_t atStop = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), atStop);

    calls = 0;
    ASSERT_TRUE(camera->start());
    deadline = Clock::now() + kPatience;
    while (calls.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_LT(firstUs.load(), 5000u);
    ASSERT_TRUE(camera->close());
    size_t atClose = calls.load();
    EXPECT_FALSE(camera->start());  // a closed handle stays closed
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls.load(), atClose);
}

TEST_F(DriverStream, ThrowingCallbacksDoNotEndTheStream) {
    sim::setSimulatedCameras({smallCamera()});
    EvCameraService service;
    auto camera = service.open("SIM-T");
    camera->addEventCallback([](Event2D*, Event2D*) { throw std::bad_alloc(); });
    Collector got;
    camera->addEventCallback(got.callback());
    camera->setStatisticsCallback([](const EvCameraStatisticInfo&) { throw std::runtime_error("stats"); });
    ASSERT_TRUE(camera->start());
    EXPECT_TRUE(got.waitUntilSensorUs(300000));  // past several statistics periods
    EXPECT_TRUE(camera->stop());
}

TEST_F(DriverStream, StatisticsReportRateAndBandwidth) {
    sim::setSimulatedCameras({smallCamera(2e6)});
    EvCameraService service;
    auto camera = service.open("SIM-T");
    std::mutex mutex;
    std::vector<EvCameraStatisticInfo> records;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& r) {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(r);
    });
    camera->start();
    auto deadline = Clock::now() + kPatience;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (records.size() >= 3) break;
        }
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    camera->stop();
    std::lock_guard<std::mutex> lock(mutex);
    const auto& r = records.back();
    EXPECT_GT(r.eventRate, 0u);
    // Not recording: 4 bytes per event.
    EXPECT_NEAR(static_cast<double>(r.bandwidth) / static_cast<double>(r.eventRate), 4.0, 0.01);
}

// Runs the camera with the tool settings applied, and returns the events of
// 100 ms of sensor time from 50 ms on.
std::vector<Event2D> streamWith(const std::string& serial, const std::function<void(ICamera&)>& configure) {
    EvCameraService service;
    auto camera = service.open(serial);
    configure(*camera);
    Collector got;
    got.keepFromUs = 50000;
    camera->addEventCallback(got.callback());
    camera->start();
    bool reached = got.waitUntilSensorUs(150000);
    camera->stop();
    camera->close();
    EXPECT_TRUE(reached);
    return got.window(50000, 150000);
}

bool setBasic(ICamera& camera, ToolType type, const std::string& name, const ParamValue& value) {
    auto tool = camera.getTool(type);
    if (!tool) return false;
    switch (value.index()) {
        case 0: return tool->setIntParameter(name, std::get<int>(value));
        case 1: return tool->setFloatParameter(name, std::get<float>(value));
        case 2: return tool->setBoolParameter(name, std::get<bool>(value));
        default: return tool->setStringParameter(name, std::get<std::string>(value));
    }
}

size_t countPolarity(const std::vector<Event2D>& events, uint8_t p) {
    size_t n = 0;
    for (const auto& e : events) n += e.p == p;
    return n;
}

TEST_F(DriverStream, ToolsChangeTheStream) {
    sim::setSimulatedCameras({smallCamera(2e6)});
    auto plain = streamWith("SIM-T", [](ICamera&) {});
    ASSERT_GT(plain.size(), 50000u);  // 2e6/s over 0.1 s of sensor time

    auto cropped = streamWith("SIM-T", [](ICamera& c) {
        EXPECT_TRUE(setBasic(c, ToolType::RegionOfInterest, "x", 10));
        EXPECT_TRUE(setBasic(c, ToolType::RegionOfInterest, "y", 20));
        EXPECT_TRUE(setBasic(c, ToolType::RegionOfInterest, "width", 30));
        EXPECT_TRUE(setBasic(c, ToolType::RegionOfInterest, "height", 40));
        EXPECT_TRUE(setBasic(c, ToolType::RegionOfInterest, "enabled", true));
    });
    ASSERT_FALSE(cropped.empty());
    for (const auto& e : cropped) ASSERT_TRUE(e.x >= 10 && e.x < 40 && e.y >= 20 && e.y < 60);

    auto holed = streamWith("SIM-T", [](ICamera& c) {
        EXPECT_TRUE(setBasic(c, ToolType::RegionOfInterest, "mode", std::string("ronoi")));
    });
    ASSERT_FALSE(holed.empty());
    for (const auto& e : holed) ASSERT_FALSE(e.x >= 10 && e.x < 40 && e.y >= 20 && e.y < 60);
    EXPECT_GT(holed.size(), cropped.size());

    auto limited = streamWith("SIM-T", [](ICamera& c) {
        EXPECT_TRUE(setBasic(c, ToolType::RegionOfInterest, "enabled", false));
        EXPECT_TRUE(setBasic(c, ToolType::RateLimiter, "max_event_rate", 200000));
        EXPECT_TRUE(setBasic(c, ToolType::RateLimiter, "enabled", true));
    });
    // 200k events/s over 0.1 s of sensor time, with a batch of slack.
    EXPECT_LE(limited.size(), 20000u + 200u);
    EXPECT_GE(limited.size(), 15000u);

    auto fewerOn = streamWith("SIM-T", [](ICamera& c) {
        EXPECT_TRUE(setBasic(c, ToolType::RateLimiter, "enabled", false));
        EXPECT_TRUE(c.getTool(ToolType::Biases)->set("bias_diff_on", 140));
    });
    // Higher ON threshold: far fewer ON events, OFF events as before.
    EXPECT_LT(countPolarity(fewerOn, 1) * 2, countPolarity(plain, 1));
    EXPECT_NEAR(static_cast<double>(countPolarity(fewerOn, 0)), static_cast<double>(countPolarity(plain, 0)),
                0.1 * static_cast<double>(countPolarity(plain, 0)));
}

TEST_F(DriverStream, DefaultToolsRefuseBadValuesAndLogWrites) {
    sim::setSimulatedCameras({smallCamera()});
    EvCameraService service;
    auto camera = service.open("SIM-T");
    auto infos = camera->getToolsInfo();
    std::vector<std::string> names;
    for (const auto& info : infos) names.push_back(info.name);
    EXPECT_EQ(names, (std::vector<std::string>{"biases", "erc", "roi", "trigger_in", "device", "hot_pixels",
                                               "refractory", "activity_filter", "defects"}));
    EXPECT_EQ(infos[2].parameterNames,
              (std::vector<std::string>{"enabled", "mode", "x", "y", "width", "height", "stage", "removed_per_s"}));

    auto biases = camera->getTool(ToolType::Biases);
    ASSERT_GE(biases->descriptors().size(), 2u);
    EXPECT_EQ(biases->descriptors()[0].name, "bias_diff_on");
    EXPECT_EQ(biases->descriptors()[1].name, "bias_diff_off");
    auto erc = camera->getTool(ToolType::RateLimiter);
    auto roi = camera->getTool(ToolType::RegionOfInterest);
    auto trigger = camera->getTool(ToolType::TriggerIn);
    auto device = camera->getTool(ToolType::Device);
    EXPECT_TRUE(erc->descriptors().empty());
    EXPECT_FALSE(trigger->descriptors().empty());

    struct Case {
        std::function<bool()> write;
        bool accepted;
    };
    std::vector<Case> cases{
        {[&] { return biases->set("bias_diff_on", 140); }, true},
        {[&] { return biases->set("bias_diff_on", 141); }, false},
        {[&] { return biases->set("bias_diff_off", -36); }, false},
        {[&] { return biases->set("bias_diff_off", 2.5f); }, false},  // wrong kind
        {[&] { return biases->set("no_such", 1); }, false},
        {[&] { return erc->setIntParameter("max_event_rate", 99999); }, false},
        {[&] { return erc->setIntParameter("max_event_rate", 1000000000); }, true},
        {[&] { return erc->setBoolParameter("max_event_rate", true); }, false},
        {[&] { return roi->setStringParameter("mode", "ronoi"); }, true},
        {[&] { return roi->setStringParameter("mode", "bogus"); }, false},
        {[&] { return roi->setIntParameter("width", 161); }, false},
        {[&] { return trigger->set("channel", 7); }, true},
        {[&] { return trigger->set("channel", 8); }, false},
        {[&] { return trigger->set("period_us", 999); }, false},
        {[&] { return device->setStringParameter("label", "bench rig 2"); }, true},
        {[&] { return device->setStringParameter("scene", "disc"); }, true},
        {[&] { return device->setStringParameter("scene", "fog"); }, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].write(), cases[i].accepted) << "case " << i;

    EXPECT_EQ(biases->get("bias_diff_on"), ParamValue(140));  // the refused 141 left it
    std::string mode;
    roi->getStringParameter("mode", mode);
    EXPECT_EQ(mode, "ronoi");
    EnumParameterInfo modes;
    ASSERT_TRUE(roi->getEnumParameterInfo("mode", modes));
    EXPECT_EQ(modes.values, (std::vector<std::string>{"roi", "ronoi"}));
    IntParameterInfo rate;
    ASSERT_TRUE(erc->getIntParameterInfo("max_event_rate", rate));
    EXPECT_EQ(rate.min, 100000);
    EXPECT_EQ(rate.max, 1000000000);
    EXPECT_FALSE(erc->getFloatParameterInfo("max_event_rate", *std::make_unique<FloatParameterInfo>()));

    auto log = sim::callLog("SIM-T");
    auto has = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) != log.end(); };
    EXPECT_TRUE(has("tool biases set bias_diff_on int:141"));
    EXPECT_TRUE(has("tool biases set bias_diff_off float:2.5"));
    EXPECT_TRUE(has("tool erc setIntParameter max_event_rate 99999"));
    EXPECT_TRUE(has("tool roi setStringParameter mode bogus"));
    EXPECT_TRUE(has("tool device setStringParameter label bench rig 2"));

    // Settings belong to the device: a new handle sees them.
    auto again = service.open("SIM-T");
    EXPECT_EQ(again->getTool(ToolType::Biases)->get("bias_diff_on"), ParamValue(140));
}

uint64_t countRecording(const std::string& path, std::vector<EventTriggerIn>* triggers = nullptr,
                        std::vector<Event2D>* events = nullptr) {
    auto reader = EvFileReader::createFileReader(path);
    if (!reader || !reader->isOpen()) return 0;
    if (triggers) reader->addTriggerInCallback([triggers](const EventTriggerIn& t) { triggers->push_back(t); });
    uint64_t start = 0, n = 0;
    reader->getStartTimestamp(start);
    reader->seek(start);
    while (!reader->atEnd()) {
        auto buffer = reader->readNext(10000);
        if (buffer) {
            n += buffer->size();
            if (events) events->insert(events->end(), buffer->begin(), buffer->end());
        }
    }
    return n;
}

TEST_F(DriverStream, RecordingsHoldTheStreamAndTriggerPulses) {
    TempFolder folder;
    sim::setSimulatedCameras({smallCamera(5e5)});
    EvCameraService service;
    auto camera = service.open("SIM-T");
    auto trigger = camera->getTool(ToolType::TriggerIn);
    ASSERT_TRUE(trigger->set("period_us", 4000));
    ASSERT_TRUE(trigger->set("channel", 3));
    ASSERT_TRUE(trigger->set("enabled", true));
    ASSERT_TRUE(camera->getTool(ToolType::Device)->setStringParameter("label", "rig A"));
    Collector got;
    camera->addEventCallback(got.callback());
    ASSERT_TRUE(camera->start());
    const std::string path = folder.file("stream.bvx");
    ASSERT_TRUE(camera->startRecording(path));
    uint64_t from = got.lastUs();
    ASSERT_TRUE(got.waitUntilSensorUs(from + 60000));
    ASSERT_TRUE(camera->stopRecording());
    camera->stop();

    std::vector<EventTriggerIn> pulses;
    std::vector<Event2D> recorded;
    uint64_t n = countRecording(path, &pulses, &recorded);
    EXPECT_GT(n, 10000u);
    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->getWidth(), 160);
    EXPECT_EQ(reader->getHeight(), 120);
    EXPECT_NE(reader->getWriter().find("brevoxa-sim-driver"), std::string::npos);
    EXPECT_NE(reader->getWriter().find("rig A"), std::string::npos);
    // Everything recorded was delivered, in the same order.
    std::vector<Event2D> delivered = got.window(recorded.front().t, recorded.back().t + 1);
    ASSERT_EQ(delivered.size(), recorded.size());
    for (size_t i = 0; i < recorded.size(); i += 997) EXPECT_EQ(delivered[i].t, recorded[i].t);

    // 60 ms at a 4 ms period: about 15 rising and 15 falling pulses.
    ASSERT_GE(pulses.size(), 24u);
    for (size_t i = 0; i < pulses.size(); ++i) {
        EXPECT_EQ(pulses[i].id, 3);
        EXPECT_EQ(pulses[i].t % 2000, 0u);
        EXPECT_EQ(pulses[i].p, (pulses[i].t / 2000) % 2 == 0 ? 1 : 0);
        if (i) {
            EXPECT_EQ(pulses[i].t - pulses[i - 1].t, 2000u);
        }
    }
}

TEST_F(DriverStream, SceneSwitchesWhileStreamingAndRecordingStayPacedAndEven) {
    TempFolder folder;
    sim::setSimulatedCameras({smallCamera(1e6)});
    EvCameraService service;
    auto camera = service.open("SIM-T");
    auto device = camera->getTool(ToolType::Device);
    std::atomic<uint64_t> lastUs{0};
    std::atomic<size_t> largestBatch{0};
    camera->addEventCallback([&](Event2D* b, Event2D* e) {
        if (b == e) return;
        largestBatch = std::max<size_t>(largestBatch.load(), static_cast<size_t>(e - b));
        lastUs = (e - 1)->t;
    });
    auto waitUntil = [&](uint64_t us) {
        auto deadline = Clock::now() + kPatience;
        while (lastUs.load() < us && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return lastUs.load() >= us;
    };
    const std::string path = folder.file("switches.bvx");
    auto before = Clock::now();
    ASSERT_TRUE(camera->start());
    ASSERT_TRUE(camera->startRecording(path));
    // Each switch after a stretch of streaming: the new scene starts at the
    // current sensor time instead of catching up from 0.
    uint64_t switchAt = 400000;
    for (const char* scene : {"disc", "noise", "bars"}) {
        ASSERT_TRUE(waitUntil(switchAt));
        ASSERT_TRUE(device->setStringParameter("scene", scene));
        switchAt += 400000;
    }
    ASSERT_TRUE(waitUntil(switchAt));
    const uint64_t sensorUs = lastUs.load();
    auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
    ASSERT_TRUE(camera->stopRecording());
    camera->stop();
    // Paced: sensor time never ran ahead of the wall clock.
    EXPECT_LE(static_cast<int64_t>(sensorUs), wall + 1000);
    // 1e6 events/s: a few thousand events in a batch; a catch-up would be
    // hundreds of thousands.
    EXPECT_LT(largestBatch.load(), 20000u);

    std::vector<Event2D> recorded;
    countRecording(path, nullptr, &recorded);
    ASSERT_FALSE(recorded.empty());
    std::vector<uint64_t> bins;
    for (const auto& e : recorded) {
        size_t bin = static_cast<size_t>(e.t / 33000);
        if (bins.size() <= bin) bins.resize(bin + 1);
        ++bins[bin];
    }
    // The first and last bins are cut by the recording's start and end.
    ASSERT_GE(bins.size(), 40u);
    for (size_t i = 2; i + 1 < bins.size(); ++i) {
        SCOPED_TRACE("bin " + std::to_string(i));
        EXPECT_LT(bins[i], 2 * bins[i - 1]);
        EXPECT_LT(bins[i - 1], 2 * bins[i]);
    }
}

TEST_F(DriverStream, ScriptedBatchesAreRecordedInTimeOrder) {
    TempFolder folder;
    sim::setSimulatedCameras({});
    sim::ScriptedCameraSetup setup;
    setup.serial = "REC";
    sim::attachScriptedCamera(setup);
    EvCameraService service;
    auto camera = service.open("REC");
    const std::string path = folder.file("scripted.bvx");
    sim::deliverBatch("REC", {{1, 1, 1, 1}});  // before recording: not written
    ASSERT_TRUE(camera->startRecording(path));
    sim::deliverBatch("REC", {{10, 1, 2, 1}, {20, 3, 4, 0}});
    sim::deliverBatch("REC", {{15, 5, 5, 1}, {30, 6, 7, 1}});  // 15 went back in time
    ASSERT_TRUE(camera->stopRecording());
    sim::deliverBatch("REC", {{40, 1, 1, 1}});  // after: not written
    std::vector<Event2D> recorded;
    countRecording(path, nullptr, &recorded);
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].t, 10u);
    EXPECT_EQ(recorded[1].t, 20u);
    EXPECT_EQ(recorded[2].t, 30u);
    EXPECT_EQ(recorded[2].y, 7);
    EXPECT_FALSE(camera->startRecording(folder.file("missing-dir/x.bvx")));
    EXPECT_FALSE(camera->startRecording(""));
}

TEST_F(DriverStream, HandleDestroyedWhileStreamingAndRecordingLeavesAReadableFile) {
    TempFolder folder;
    const std::string path = folder.file("abandoned.bvx");
    sim::setSimulatedCameras({smallCamera()});
    Collector got;  // outlives the handle that calls it
    {
        EvCameraService service;
        auto camera = service.open("SIM-T");
        camera->addEventCallback(got.callback());
        ASSERT_TRUE(camera->start());
        ASSERT_TRUE(camera->startRecording(path));
        ASSERT_TRUE(got.waitUntilSensorUs(30000));
        camera.reset();  // the service still holds it; its destructor releases it
    }
    EXPECT_GT(countRecording(path), 1000u);
    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    uint64_t count = 0;
    reader->getEventCount(count);
    EXPECT_EQ(count, countRecording(path));
}

TEST_F(DriverStream, ReplayCameraStreamsARecording) {
    TempFolder folder;
    const std::string path = folder.file("fixture.bvx");
    sim::FixtureRecording fixture;
    fixture.width = 33;
    fixture.height = 22;
    for (uint64_t i = 0; i < 2000; ++i)
        fixture.events.push_back(Event2D{1000000 + i * 10, static_cast<uint16_t>(i % 33), static_cast<uint16_t>(i % 22),
                                         static_cast<uint8_t>(i & 1)});
    fixture.triggers = {{1, 1005000, 2}, {0, 1010000, 2}};
    sim::writeFixtureRecording(path, fixture);
    sim::SimCameraSetup setup;
    setup.serial = "REPLAY";
    setup.replayPath = path;
    sim::setSimulatedCameras({setup});
    EvCameraService service;
    auto camera = service.open("REPLAY");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getWidth(), 33);
    EXPECT_EQ(camera->getHeight(), 22);
    Collector got;
    camera->addEventCallback(got.callback());
    // Recorded from the first event: the recording's own pulses come along.
    const std::string copy = folder.file("copy.bvx");
    ASSERT_TRUE(camera->startRecording(copy));
    ASSERT_TRUE(camera->start());
    // Past the end of the first lap: the recording starts over.
    ASSERT_TRUE(got.waitUntilSensorUs(25000));
    camera->stop();
    camera->stopRecording();
    std::vector<EventTriggerIn> pulses;
    EXPECT_GE(countRecording(copy, &pulses), 2000u);
    ASSERT_GE(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].t, 5000u);
    EXPECT_EQ(pulses[0].p, 1);
    EXPECT_EQ(pulses[0].id, 2);
    EXPECT_EQ(pulses[1].t, 10000u);
    EXPECT_EQ(pulses[1].p, 0);
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_TRUE(got.ordered);
    ASSERT_GT(got.events.size(), 2000u);
    for (size_t i = 0; i < 2000; i += 111) {
        EXPECT_EQ(got.events[i].t, i * 10);
        EXPECT_EQ(got.events[i].x, i % 33);
        EXPECT_EQ(got.events[i].p, i & 1);
    }
    EXPECT_EQ(got.events[2000].x, 0);
}

TEST_F(DriverStream, EnvironmentSettings) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::tuple<std::string, uint16_t, uint16_t>> cameras;
    };
    std::vector<Case> cases{
        {{{"BREVOXA_SIM_CAMERAS", "2"}, {"BREVOXA_SIM_SIZE", "320x240,100x50"}},
         {{"BVX-SIM-0001", 320, 240}, {"BVX-SIM-0002", 100, 50}}},
        {{{"BREVOXA_SIM_CAMERAS", "3"}, {"BREVOXA_SIM_SIZE", "64x32"}},
         {{"BVX-SIM-0001", 64, 32}, {"BVX-SIM-0002", 64, 32}, {"BVX-SIM-0003", 64, 32}}},
        {{{"BREVOXA_SIM_SIZE", "48x16, 20X10"}}, {{"BVX-SIM-0001", 48, 16}, {"BVX-SIM-0002", 20, 10}}},
        {{{"BREVOXA_SIM_CAMERAS", "0"}}, {}},
        {{{"BREVOXA_SIM_CAMERAS", "many"},
          {"BREVOXA_SIM_SIZE", "12x"},
          {"BREVOXA_SIM_SCENE", "fog"},
          {"BREVOXA_SIM_EVENT_RATE", "-4"}},
         {{"BVX-SIM-0001", 1280, 720}}},
        {{{"BREVOXA_SIM_REPLAY", "/nonexistent/recording.bvx"}}, {{"BVX-SIM-0001", 1280, 720}}},
    };
    const char* names[] = {"BREVOXA_SIM_CAMERAS", "BREVOXA_SIM_SIZE", "BREVOXA_SIM_SCENE", "BREVOXA_SIM_EVENT_RATE",
                           "BREVOXA_SIM_REPLAY"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        for (const char* name : names) ::unsetenv(name);
        for (auto& [name, value] : cases[i].env) ::setenv(name, value, 1);
        sim::resetWorld();
        EvCameraService service;
        auto cameras = service.listCameras();
        ASSERT_EQ(cameras.size(), cases[i].cameras.size());
        for (size_t c = 0; c < cameras.size(); ++c) {
            auto& [serial, w, h] = cases[i].cameras[c];
            EXPECT_EQ(cameras[c].serial, serial);
            auto camera = service.open(serial);
            ASSERT_NE(camera, nullptr);
            EXPECT_EQ(camera->getWidth(), w);
            EXPECT_EQ(camera->getHeight(), h);
        }
    }
    // A readable recording adds the replay camera, at the recording's size.
    TempFolder folder;
    sim::FixtureRecording fixture;
    fixture.width = 90;
    fixture.height = 60;
    fixture.events = {{100, 1, 1, 1}, {200, 2, 2, 0}};
    sim::writeFixtureRecording(folder.file("r.bvx"), fixture);
    for (const char* name : names) ::unsetenv(name);
    ::setenv("BREVOXA_SIM_CAMERAS", "0", 1);
    ::setenv("BREVOXA_SIM_REPLAY", folder.file("r.bvx").c_str(), 1);
    sim::resetWorld();
    {
        EvCameraService service;
        auto cameras = service.listCameras();
        ASSERT_EQ(cameras.size(), 1u);
        EXPECT_EQ(cameras[0].serial, "BVX-REPLAY-0001");
        EXPECT_EQ(cameras[0].productName, "Brevoxa EVK Replay");
        auto camera = service.open("BVX-REPLAY-0001");
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(camera->getWidth(), 90);
        EXPECT_EQ(camera->getHeight(), 60);
    }

    for (auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

}  // namespace
