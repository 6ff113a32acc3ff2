// The one process-wide state record of the module and its three areas.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa/brevoxa.h"

enum class PlaybackState : int32_t {
    Idle = 0,
    Loaded = 1,
    Playing = 2,
    Paused = 3,
    Finished = 4,
};

struct PlaybackTimelineEntry {
    uint64_t timestampUs = 0;
    uint32_t eventCount = 0;
    bool hasTrigger = false;
    int8_t triggerId = 0;
    int8_t triggerPolarity = 0;
};

constexpr uint64_t kPlaybackFramePeriodUs = 33333;
constexpr uint64_t kMaxAccumulationUs = 5000000;

struct RuntimeState {
    RuntimeState();
    ~RuntimeState();

    // ---- camera area, guarded by cameraMutex
    brevoxa::EvCameraService service;
    std::shared_ptr<brevoxa::ICamera> camera;
    std::mutex cameraMutex;
    std::string cameraSerial;
    uint16_t sensorWidth = 0;
    uint16_t sensorHeight = 0;
    bool streaming = false;
    bool recording = false;
    uint32_t eventCallbackId = 0;
    // Read by SDK threads without cameraMutex.
    std::atomic<bool> callbacksEnabled{false};
    std::atomic<uint64_t> statBandwidth{0};
    std::atomic<uint64_t> statEventRate{0};
    std::atomic<uint32_t> liveFrameRate{0};

    // ---- frame area, guarded by frameMutex (taken after cameraMutex)
    std::mutex frameMutex;
    uint16_t frameWidth = 0;
    uint16_t frameHeight = 0;
    std::vector<uint8_t> workingFrame;
    std::vector<uint8_t> latestFrame;
    uint64_t latestFrameSequence = 0;
    uint64_t latestFrameTimestampUs = 0;
    bool windowActive = false;
    uint64_t windowStartUs = 0;
    uint32_t framesThisSecond = 0;
    std::chrono::steady_clock::time_point rateWindowStart = std::chrono::steady_clock::now();

    // ---- playback area, guarded by playbackMutex (never held with the others)
    std::mutex playbackMutex;
    std::condition_variable playbackCv;
    std::unique_ptr<brevoxa::EvFileReader> reader;
    std::thread playbackThread;           // touched only by JavaScript threads, under playbackThreadMutex
    std::mutex playbackThreadMutex;       // serialises starting and joining the thread across environments
    std::atomic<bool> playbackStop{false};
    PlaybackState playbackState = PlaybackState::Idle;
    std::string eventFilePath;
    std::string rgbFilePath;
    uint16_t playbackWidth = 0;
    uint16_t playbackHeight = 0;
    uint64_t startTimestampUs = 0;
    uint64_t endTimestampUs = 0;
    uint64_t cursorTimestampUs = 0;
    uint64_t currentTimestampUs = 0;
    uint64_t fileEventCount = 0;
    double playbackSpeed = 1.0;
    uint64_t accumulationUs = kPlaybackFramePeriodUs;
    uint64_t adaptiveAccumulationUs = kPlaybackFramePeriodUs;
    uint64_t effectiveAccumulationUs = kPlaybackFramePeriodUs;
    uint64_t frameIntervalUs = kPlaybackFramePeriodUs;
    std::vector<uint8_t> playbackWorkingFrame;
    uint64_t workingEventCount = 0;
    std::vector<uint8_t> playbackLatestFrame;
    uint64_t playbackSequence = 0;
    uint64_t playbackFrameTimestampUs = 0;
    uint64_t publishedEventCount = 0;
    std::vector<PlaybackTimelineEntry> timeline;
};

extern RuntimeState g_state;
