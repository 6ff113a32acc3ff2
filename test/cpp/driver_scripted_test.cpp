// Scripted cameras, fault injection, call logs and scripted tools.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"

namespace {

using namespace brevoxa;
namespace sim = brevoxa_sim;
namespace pc = brevoxa::ParamConstraint;

class DriverScripted : public ::testing::Test {
protected:
    void SetUp() override {
        sim::setSimulatedCameras({});
        sim::clearFaults();
        sim::clearCallLogs();
        sim::ScriptedCameraSetup setup;
        setup.serial = "S1";
        setup.width = 64;
        setup.height = 48;
        sim::attachScriptedCamera(setup);
        setup.serial = "S-NOSTATS";
        setup.hasStatistics = false;
        sim::attachScriptedCamera(setup);
    }
    void TearDown() override { sim::resetWorld(); }
};

TEST_F(DriverScripted, ListsScriptedCamerasWithTheirDescription) {
    EvCameraService service;
    auto cameras = service.listCameras();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].serial, "S1");
    EXPECT_EQ(cameras[0].productName, "Brevoxa Scripted");
    EXPECT_EQ(cameras[0].manufacturerName, "Brevoxa");
    EXPECT_EQ(cameras[0].firmwareVersion, "0.0.1");
    EXPECT_EQ(service.open("missing"), nullptr);
}

TEST_F(DriverScripted, DeliverBatchRunsEveryCallbackOnTheCameraThreadBeforeReturning) {
    EvCameraService service;
    auto camera = service.open("S1");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getWidth(), 64);
    EXPECT_EQ(camera->getHeight(), 48);

    std::thread::id seen1, seen2;
    std::vector<Event2D> got;
    uint32_t id1 = camera->addEventCallback([&](Event2D* b, Event2D* e) {
        seen1 = std::this_thread::get_id();
        got.assign(b, e);
    });
    uint32_t id2 = camera->addEventCallback([&](Event2D*, Event2D*) { seen2 = std::this_thread::get_id(); });
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id2, 0u);
    EXPECT_NE(id1, id2);

    // Not started: delivery still happens.
    std::vector<Event2D> batch{{5, 1, 2, 1}, {9, 63, 47, 0}};
    EXPECT_EQ(sim::deliverBatch("S1", batch), 2u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].t, 9u);
    EXPECT_EQ(got[1].x, 63);
    EXPECT_EQ(seen1, seen2);
    EXPECT_NE(seen1, std::this_thread::get_id());

    // The same thread every time.
    auto first = seen1;
    EXPECT_EQ(sim::deliverBatch("S1", {}), 2u);
    EXPECT_EQ(seen1, first);

    EXPECT_EQ(sim::deliverBatch("nobody", batch), 0u);
    camera->close();
    EXPECT_EQ(sim::deliverBatch("S1", batch), 0u);
}

TEST_F(DriverScripted, DeliveryGoesToTheNewestOpenHandle) {
    EvCameraService service;
    auto a = service.open("S1");
    int ranA = 0, ranB = 0;
    a->addEventCallback([&](Event2D*, Event2D*) { ++ranA; });
    auto b = service.open("S1");
    ASSERT_NE(a, b);
    b->addEventCallback([&](Event2D*, Event2D*) { ++ranB; });
    EXPECT_EQ(sim::deliverBatch("S1", {{1, 0, 0, 1}}), 1u);
    EXPECT_EQ(ranA, 0);
    EXPECT_EQ(ranB, 1);
    b->close();
    EXPECT_EQ(sim::deliverBatch("S1", {{2, 0, 0, 1}}), 1u);
    EXPECT_EQ(ranA, 1);
}

TEST_F(DriverScripted, StatisticsReachOnlyCamerasThatHaveThem) {
    EvCameraService service;
    auto camera = service.open("S1");
    EvCameraStatisticInfo seen{0, 0};
    EXPECT_EQ(sim::deliverStatistics("S1", {1, 2}), 0u);  // no callback yet
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& r) { seen = r; });
    EXPECT_EQ(sim::deliverStatistics("S1", {3 * 1024 * 1024, 2500000}), 1u);
    EXPECT_EQ(seen.bandwidth, 3u * 1024 * 1024);
    EXPECT_EQ(seen.eventRate, 2500000u);
    // A second callback replaces the first.
    int second = 0;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) { ++second; });
    EXPECT_EQ(sim::deliverStatistics("S1", {1, 1}), 1u);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(seen.eventRate, 2500000u);

    auto plain = service.open("S-NOSTATS");
    plain->setStatisticsCallback([&](const EvCameraStatisticInfo&) { ++second; });
    EXPECT_EQ(sim::deliverStatistics("S-NOSTATS", {1, 1}), 0u);
    EXPECT_EQ(second, 1);
}

TEST_F(DriverScripted, CallbackExceptionReachesTheDeliveringCaller) {
    EvCameraService service;
    auto camera = service.open("S1");
    camera->addEventCallback([](Event2D*, Event2D*) { throw std::runtime_error("boom"); });
    EXPECT_THROW(sim::deliverBatch("S1", {{1, 0, 0, 0}}), std::runtime_error);
    // The thread survives: statistics still run on it.
    int stats = 0;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) { ++stats; });
    EXPECT_EQ(sim::deliverStatistics("S1", {1, 1}), 1u);
    EXPECT_EQ(stats, 1);
}

TEST_F(DriverScripted, CallLogHoldsEveryCallInOrderAcrossHandles) {
    EvCameraService service;
    auto a = service.open("S1");
    a->getWidth();
    a->getHeight();
    a->setStatisticsCallback(nullptr);
    a->addEventCallback([](Event2D*, Event2D*) {});
    a->start();
    a->startRecording("");
    a->stopRecording();
    a->stop();
    a->getToolsInfo();
    a->getTool(ToolType::RegionOfInterest);
    a->close();
    auto b = service.open("S1");
    b->start();
    std::vector<std::string> expected{"open",
                                      "getWidth",
                                      "getHeight",
                                      "setStatisticsCallback",
                                      "addEventCallback",
                                      "start",
                                      "startRecording ",
                                      "stopRecording",
                                      "stop",
                                      "getToolsInfo",
                                      "getTool 2",
                                      "close",
                                      "open",
                                      "start"};
    EXPECT_EQ(sim::callLog("S1"), expected);
    EXPECT_TRUE(sim::callLog("S-NOSTATS").empty());
    sim::clearCallLogs();
    EXPECT_TRUE(sim::callLog("S1").empty());
}

struct FaultCase {
    const char* operation;
    std::function<void(ICamera&)> call;
    std::function<bool(ICamera&)> failedQuietly;  // result check under Fail
};

TEST_F(DriverScripted, FaultsThrowOrFailPerOperationAndAreLogged) {
    std::vector<FaultCase> cases{
        {"addEventCallback", [](ICamera& c) { c.addEventCallback([](Event2D*, Event2D*) {}); },
         [](ICamera& c) { return c.addEventCallback([](Event2D*, Event2D*) {}) == 0; }},
        {"start", [](ICamera& c) { c.start(); }, [](ICamera& c) { return !c.start(); }},
        {"stop", [](ICamera& c) { c.stop(); }, [](ICamera& c) { return !c.stop(); }},
        {"close", [](ICamera& c) { c.close(); }, [](ICamera& c) { return !c.close(); }},
        {"startRecording", [](ICamera& c) { c.startRecording("/nonexistent-dir/x.rec"); },
         [](ICamera& c) { return !c.startRecording("/nonexistent-dir/x.rec"); }},
        {"stopRecording", [](ICamera& c) { c.stopRecording(); }, [](ICamera& c) { return !c.stopRecording(); }},
        {"getWidth", [](ICamera& c) { c.getWidth(); }, [](ICamera& c) { return c.getWidth() == 0; }},
        {"getHeight", [](ICamera& c) { c.getHeight(); }, [](ICamera& c) { return c.getHeight() == 0; }},
        {"getToolsInfo", [](ICamera& c) { c.getToolsInfo(); }, [](ICamera& c) { return c.getToolsInfo().empty(); }},
        {"getTool", [](ICamera& c) { c.getTool(ToolType::Biases); },
         [](ICamera& c) { return c.getTool(ToolType::Biases) == nullptr; }},
    };
    sim::setCameraTools("S1", {sim::SimToolSetup{ToolType::Biases, "b", {}, true, {}, {}}});
    EvCameraService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        auto camera = service.open("S1");
        sim::setFault("S1", c.operation, sim::FaultKind::Throw, "no luck");
        sim::clearCallLogs();
        try {
            c.call(*camera);
            ADD_FAILURE() << "did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no luck");
        }
        EXPECT_EQ(sim::callLog("S1").size(), 1u);
        sim::setFault("S1", c.operation, sim::FaultKind::Fail);
        EXPECT_TRUE(c.failedQuietly(*camera));
        // Another serial is not affected, and None clears.
        sim::setFault("S1", c.operation, sim::FaultKind::None);
        EXPECT_NO_THROW(c.call(*camera));
    }
}

TEST_F(DriverScripted, ServiceFaults) {
    EvCameraService service;
    sim::setFault("S1", "open", sim::FaultKind::Throw, "open refused");
    EXPECT_THROW(service.open("S1"), std::runtime_error);
    sim::setFault("S1", "open", sim::FaultKind::Fail);
    EXPECT_EQ(service.open("S1"), nullptr);
    EXPECT_NE(service.open("S-NOSTATS"), nullptr);
    EXPECT_EQ(sim::callLog("S1"), (std::vector<std::string>{"open", "open"}));
    sim::setFault("whatever", "listCameras", sim::FaultKind::Throw, "usb gone");
    EXPECT_THROW(service.listCameras(), std::runtime_error);
    sim::setFault("", "listCameras", sim::FaultKind::Fail);
    EXPECT_TRUE(service.listCameras().empty());
    sim::clearFaults();
    EXPECT_EQ(service.listCameras().size(), 2u);
    EXPECT_NE(service.open("S1"), nullptr);
}

// ---------------------------------------------------------------- scripted tools

sim::SimRegisteredParam reg(const std::string& name, ParamType type, pc::Constraint constraint,
                            std::optional<ParamValue> value, bool acceptsSet = true) {
    return sim::SimRegisteredParam{ParamDescriptor{name, type, "", "", std::move(constraint)}, std::move(value),
                                   acceptsSet};
}

TEST_F(DriverScripted, ScriptedToolsAnswerAsDescribedAndLogWrites) {
    sim::SimToolSetup registered{ToolType::Biases, "", {}, true, {}, {}};
    registered.registered = {
        reg("a.b", ParamType::Int, pc::FloatRange{0, 1, 0}, ParamValue(std::string("text"))),
        reg("unread", ParamType::Bool, pc::BoolDef{true}, std::nullopt, false),
    };
    sim::SimToolSetup basicTool{ToolType::RegionOfInterest, "roi", {"b", "a"}, true, {}, {}};
    sim::SimBasicParam a;
    a.name = "a";
    a.type = 0;
    a.intMin = -5;
    a.intMax = 5;
    a.value = 3;
    sim::SimBasicParam b = a;
    b.name = "b";
    b.getterWrites = false;
    sim::SimBasicParam c;
    c.name = "c";
    c.type = 4;
    c.enumValues = {"x", "y"};
    c.value = std::string("y");
    c.infoAnswers = false;
    sim::SimBasicParam d;
    d.name = "d";
    d.type = 7;
    d.acceptsSet = false;
    basicTool.basic = {a, b, c, d};
    sim::SimToolSetup hidden{ToolType::TriggerIn, "hidden", {}, false, {}, {}};

    EvCameraService service;
    auto camera = service.open("S1");
    sim::setCameraTools("S1", {registered, basicTool, hidden});
    auto infos = camera->getToolsInfo();
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[1].name, "roi");
    EXPECT_EQ(infos[1].parameterNames, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(camera->getTool(ToolType::TriggerIn), nullptr);
    EXPECT_EQ(camera->getTool(ToolType::Device), nullptr);

    auto tool = camera->getTool(ToolType::Biases);
    ASSERT_NE(tool, nullptr);
    ASSERT_EQ(tool->descriptors().size(), 2u);
    EXPECT_EQ(tool->descriptors()[0].name, "a.b");
    EXPECT_EQ(tool->get("a.b"), ParamValue(std::string("text")));
    EXPECT_FALSE(tool->get("unread").has_value());
    EXPECT_FALSE(tool->get("nope").has_value());
    EXPECT_TRUE(tool->set("a.b", ParamValue(12)));
    EXPECT_EQ(tool->get("a.b"), ParamValue(12));  // accepted values are stored, unchecked
    EXPECT_FALSE(tool->set("unread", ParamValue(true)));
    EXPECT_FALSE(tool->get("unread").has_value());
    EXPECT_TRUE(tool->getParametersInfo().empty());

    auto roi = camera->getTool(ToolType::RegionOfInterest);
    auto map = roi->getParametersInfo();
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at("d").type, 7);
    IntParameterInfo info;
    EXPECT_TRUE(roi->getIntParameterInfo("a", info));
    EXPECT_EQ(info.min, -5);
    EXPECT_EQ(info.max, 5);
    EnumParameterInfo enumInfo;
    EXPECT_FALSE(roi->getEnumParameterInfo("c", enumInfo));
    int value = 42;
    EXPECT_TRUE(roi->getIntParameter("a", value));
    EXPECT_EQ(value, 3);
    value = 42;
    roi->getIntParameter("b", value);
    EXPECT_EQ(value, 42);
    std::string text;
    roi->getStringParameter("c", text);
    EXPECT_EQ(text, "y");
    EXPECT_TRUE(roi->setIntParameter("a", 99));  // scripted tools store without checking
    roi->getIntParameter("a", value);
    EXPECT_EQ(value, 99);
    EXPECT_FALSE(roi->setBoolParameter("d", true));
    EXPECT_TRUE(roi->setFloatParameter("a", 0.1f));
    EXPECT_TRUE(roi->setStringParameter("c", "zz"));

    std::vector<std::string> writes;
    for (const auto& entry : sim::callLog("S1"))
        if (entry.rfind("tool ", 0) == 0) writes.push_back(entry);
    EXPECT_EQ(writes, (std::vector<std::string>{
                          "tool  set a.b int:12",
                          "tool  set unread bool:true",
                          "tool roi setIntParameter a 99",
                          "tool roi setBoolParameter d true",
                          "tool roi setFloatParameter a 0.1",
                          "tool roi setStringParameter c zz",
                      }));
}

TEST_F(DriverScripted, ToolsSetBeforeOpeningApplyToLaterHandles) {
    sim::setCameraTools("S1", {sim::SimToolSetup{ToolType::Readout, "readout", {}, true, {}, {}}});
    EvCameraService service;
    auto camera = service.open("S1");
    auto infos = camera->getToolsInfo();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].type, ToolType::Readout);
    EXPECT_NE(camera->getTool(ToolType::Readout), nullptr);
}

}  // namespace
