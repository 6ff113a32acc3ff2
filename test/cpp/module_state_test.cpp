// The module's state changes (src/state) on records of their own, driven on
// the real driver's scripted cameras and fixture recordings, without Node.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sim/sim.h"
#include "format_test_util.h"
#include "state/camera_area.h"
#include "state/playback_area.h"

namespace {

using namespace brevoxa_native;
using brevoxa::Event2D;
namespace sim = brevoxa_sim;

constexpr uint64_t kStartUs = 1000000;
constexpr uint64_t kEndUs = 2000000;

class ModuleCamera : public ::testing::Test {
protected:
    void SetUp() override {
        sim::setSimulatedCameras({});
        sim::ScriptedCameraSetup setup;
        setup.serial = "M-1";
        setup.width = 8;
        setup.height = 4;
        sim::attachScriptedCamera(setup);
        sim::clearCallLogs();
    }
    void TearDown() override {
        shutdownCamera(area, frames);
        sim::resetWorld();
    }
    // Two events spanning more than one live frame window.
    size_t deliverFrame(uint64_t t) { return sim::deliverBatch("M-1", {{t, 1, 2, 1}, {t + 40000, 3, 1, 0}}); }

    CameraArea area;
    LiveFrames frames;
};

TEST_F(ModuleCamera, OpenStartStopReopensAndLiveFramesFollowTheNewHandle) {
    std::lock_guard<std::mutex> lock(area.cameraMutex);
    openCameraLocked(area, frames, "M-1");
    ASSERT_NE(area.camera, nullptr);
    EXPECT_EQ(area.opened.cameraSerial, "M-1");
    EXPECT_EQ(frames.workingFrame.size(), 32u);

    EXPECT_EQ(startLiveLocked(area, frames), std::optional<bool>(true));
    EXPECT_TRUE(area.handle.streaming);
    EXPECT_NE(area.handle.eventCallbackId, 0u);
    EXPECT_EQ(deliverFrame(10), 1u);
    EXPECT_EQ(frames.latestFrameSequence, 1u);
    EXPECT_EQ(frames.latestFrame[2 * 8 + 1], kPolarityOn);

    const std::shared_ptr<brevoxa::ICamera> first = area.camera;
    stopLiveLocked(area, frames);
    // A fresh handle of the same camera: nothing streams, no callback yet,
    // the last frame gone.
    ASSERT_NE(area.camera, nullptr);
    EXPECT_NE(area.camera, first);
    EXPECT_FALSE(area.handle.streaming);
    EXPECT_EQ(area.handle.eventCallbackId, 0u);
    EXPECT_TRUE(frames.latestFrame.empty());
    EXPECT_EQ(deliverFrame(100000), 0u);  // no callback on the new handle

    EXPECT_EQ(startLiveLocked(area, frames), std::optional<bool>(true));
    EXPECT_EQ(deliverFrame(200000), 1u);
    EXPECT_EQ(frames.latestFrameSequence, 1u);

    const std::vector<std::string> log = sim::callLog("M-1");
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 8, log.end()),
              (std::vector<std::string>{"stop", "close", "open", "getWidth", "getHeight", "setStatisticsCallback",
                                        "addEventCallback", "start"}));
}

TEST_F(ModuleCamera, AClosedHandleIsReopenedByStartAndAForgottenOneIsNot) {
    {
        std::lock_guard<std::mutex> lock(area.cameraMutex);
        openCameraLocked(area, frames, "M-1");
        closeCameraHandleLocked(area, frames);
        EXPECT_EQ(area.camera, nullptr);
        EXPECT_EQ(area.opened.cameraSerial, "M-1");  // remembered
        EXPECT_EQ(startLiveLocked(area, frames), std::optional<bool>(true));
        EXPECT_NE(area.camera, nullptr);
        EXPECT_EQ(startRecordingLocked(area, frames, "/nonexistent-folder/x.brec"), std::optional<bool>(false));
    }
    shutdownCamera(area, frames);
    std::lock_guard<std::mutex> lock(area.cameraMutex);
    EXPECT_EQ(area.opened.cameraSerial, "");
    EXPECT_TRUE(frames.workingFrame.empty());
    EXPECT_EQ(startLiveLocked(area, frames), std::nullopt);
    EXPECT_EQ(startRecordingLocked(area, frames, "x.brec"), std::nullopt);
}

TEST_F(ModuleCamera, OpenFailureLeavesNoCamera) {
    sim::setFault("M-1", "open", sim::FaultKind::ThrowNonStandard, "odd");
    std::lock_guard<std::mutex> lock(area.cameraMutex);
    EXPECT_THROW(openCameraLocked(area, frames, "M-1"), sim::NonStandardFault);
    EXPECT_EQ(area.camera, nullptr);
    sim::clearFaults();
    sim::setFault("M-1", "open", sim::FaultKind::Fail);
    EXPECT_THROW(openCameraLocked(area, frames, "M-1"), std::runtime_error);
    sim::clearFaults();
}

// ---- playback on a fixture recording: one event per millisecond from 1 s
// to 2 s, event k at pixel (k % 100, k / 100 % 80) with polarity k % 2.

class ModulePlayback : public ::testing::Test {
protected:
    void SetUp() override {
        sim::FixtureRecording recording;
        recording.width = 100;
        recording.height = 80;
        for (uint64_t k = 0, t = kStartUs; t <= kEndUs; ++k, t += 1000) {
            recording.events.push_back(Event2D{t, static_cast<uint16_t>(k % 100), static_cast<uint16_t>(k / 100 % 80),
                                               static_cast<uint8_t>(k % 2)});
        }
        path = dir.file("grid.brec");
        sim::writeFixtureRecording(path, recording);
    }
    void TearDown() override { endPlayback(area); }

    PlaybackSession& session() { return area.session; }
    // Events painted in the latest frame.
    size_t shown() {
        size_t n = 0;
        for (uint8_t b : session().playbackLatestFrame) n += b != 0;
        return n;
    }

    format_test::TempDir dir;
    std::string path;
    PlaybackArea area;
};

TEST_F(ModulePlayback, OpenRendersTheFirstFrameAndReopenStartsOver) {
    const OpenedRecording opened = openPlayback(area, path, "rgb.mp4");
    EXPECT_EQ(opened.startTimestampUs, kStartUs);
    EXPECT_EQ(opened.endTimestampUs, kEndUs);
    EXPECT_EQ(opened.eventCount, 1001u);
    EXPECT_EQ(session().playbackState, PlaybackState::Loaded);
    EXPECT_EQ(session().playbackSequence, 1u);
    EXPECT_EQ(session().currentTimestampUs, kStartUs + 33333);
    EXPECT_EQ(shown(), 34u);  // 1.000 s to 1.033 s
    EXPECT_FALSE(session().timeline.empty());

    setPlaybackSpeed(area, 3);
    setPlaybackAccumulation(area, 1000);
    setPlaybackState(area, "pause", kStartUs + 500000);
    openPlayback(area, path, "");
    // The settings are the defaults again and the first frame is drawn anew.
    EXPECT_EQ(session().playbackSpeed, 1.0);
    EXPECT_EQ(session().accumulationUs, kPlaybackFramePeriodUs);
    EXPECT_EQ(session().rgbFilePath, "");
    EXPECT_EQ(session().playbackSequence, 1u);
    EXPECT_EQ(session().playbackState, PlaybackState::Loaded);
}

TEST_F(ModulePlayback, PlayRunsTheClockToTheEndAndReopenStopsIt) {
    openPlayback(area, path, "");
    setPlaybackSpeed(area, 10);  // 333330 us per frame: the end within a few frames
    setPlaybackState(area, "play", std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(area.playbackMutex);
            if (session().playbackState == PlaybackState::Finished) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock never reached the end";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        EXPECT_EQ(session().currentTimestampUs, kEndUs);
        EXPECT_GE(session().playbackSequence, 4u);
    }
    EXPECT_TRUE(area.playbackThread.joinable());
    // Play again from the end restarts at the start; reopening stops the clock.
    setPlaybackState(area, "play", std::nullopt);
    openPlayback(area, path, "");
    EXPECT_FALSE(area.playbackThread.joinable());
    EXPECT_EQ(session().playbackState, PlaybackState::Loaded);
}

TEST_F(ModulePlayback, SeekExactlyToTheStartShowsTheFirstWindow) {
    openPlayback(area, path, "");
    setPlaybackState(area, "pause", kStartUs + 400000);
    ASSERT_EQ(session().currentTimestampUs, kStartUs + 433333);
    // The start itself is a time of the recording, not an offset from it.
    setPlaybackState(area, "pause", kStartUs);
    EXPECT_EQ(session().currentTimestampUs, kStartUs + 33333);
    EXPECT_EQ(session().cursorTimestampUs, kStartUs + 33333);
    EXPECT_EQ(shown(), 34u);
}

TEST_F(ModulePlayback, AWindowRaisedWhilePausedIsUsedByTheNextStepAndSeek) {
    openPlayback(area, path, "");
    setPlaybackState(area, "pause", std::nullopt);
    setPlaybackAccumulation(area, 100000);
    ASSERT_TRUE(stepPlaybackFrame(area, false));
    EXPECT_EQ(session().effectiveAccumulationUs, 100000u);
    EXPECT_EQ(shown(), 100u);
    setPlaybackState(area, "pause", kStartUs + 500000);
    EXPECT_EQ(session().effectiveAccumulationUs, 100000u);
    EXPECT_EQ(session().currentTimestampUs, kStartUs + 600000);
    EXPECT_EQ(shown(), 100u);
}

TEST_F(ModulePlayback, TheEventRateIsPerFrameIntervalNotPerRenderTime) {
    openPlayback(area, path, "");
    std::lock_guard<std::mutex> lock(area.playbackMutex);
    PlaybackSession& s = session();
    // A pass that took next to no time still counts one frame period.
    renderClockFrameLocked(s, PlaybackClock::now());
    EXPECT_EQ(s.frameIntervalUs, kPlaybackFramePeriodUs);
    const PlaybackFigures quick =
        playbackFigures(playbackRangeLocked(s), s.currentTimestampUs, s.publishedEventCount, s.frameIntervalUs);
    EXPECT_NEAR(quick.eventsMeps, static_cast<double>(s.publishedEventCount) / 33333.0, 1e-12);
    EXPECT_GT(s.publishedEventCount, 30u);
    // A pass that took 100 ms counts those 100 ms.
    renderClockFrameLocked(s, PlaybackClock::now() - std::chrono::milliseconds(100));
    EXPECT_GE(s.frameIntervalUs, 100000u);
    EXPECT_LT(s.frameIntervalUs, 100000u + 5000000u);
}

}  // namespace
