// The camera area of the state record and the state changes of the camera,
// live and recording calls, as plain C++ over the camera area and the frame
// area. Functions ending in Locked expect the caller to hold cameraMutex;
// they take frameMutex themselves (always after cameraMutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brevoxa/brevoxa.h"
#include "core/live_frames.h"

namespace brevoxa_native {

// The camera opened last. Kept while its handle is closed and reopened;
// forgotten by shutdownCamera.
struct OpenedCamera {
    std::string cameraSerial;
    uint16_t sensorWidth = 0;
    uint16_t sensorHeight = 0;
};

// What belongs to one camera handle; starts over whenever a handle closes.
struct CameraHandleFields {
    bool streaming = false;
    bool recording = false;
    uint32_t eventCallbackId = 0;
};

struct CameraArea {
    brevoxa::EvCameraService service;
    std::shared_ptr<brevoxa::ICamera> camera;
    std::mutex cameraMutex;
    OpenedCamera opened;
    CameraHandleFields handle;
    // Read by SDK threads without cameraMutex.
    std::atomic<bool> callbacksEnabled{false};
    std::atomic<uint64_t> statBandwidth{0};
    std::atomic<uint64_t> statEventRate{0};
};

// Opens the camera by serial and makes it current; the caller has closed any
// open camera. Throws std::runtime_error "failed to open Brevoxa camera" when
// the SDK gives no camera.
void openCameraHandleLocked(CameraArea& area, LiveFrames& frames, const std::string& serial);
// Stops and closes the current camera, if any, swallowing SDK failures, and
// clears the handle's fields and the live frame.
void closeCameraHandleLocked(CameraArea& area, LiveFrames& frames);
// "openCamera": closes any open camera, then opens this one.
void openCameraLocked(CameraArea& area, LiveFrames& frames, const std::string& serial);
// "closeCamera" and shutdown: closes the camera and forgets it. Takes
// cameraMutex.
void shutdownCamera(CameraArea& area, LiveFrames& frames);

// "startLive": reopens the remembered camera when its handle is closed, then
// starts the stream unless it runs. Whether the camera streams; empty when no
// camera was ever opened.
std::optional<bool> startLiveLocked(CameraArea& area, LiveFrames& frames);
// "stopLive": stops recording and streaming, then closes and reopens the
// remembered camera (a fresh handle, the last frame gone).
void stopLiveLocked(CameraArea& area, LiveFrames& frames);
// "startRecording": starts the stream when it does not run, then asks for the
// recording. Whether the camera records; empty when no camera is open.
std::optional<bool> startRecordingLocked(CameraArea& area, LiveFrames& frames, const std::string& path);
// "stopRecording".
void stopRecordingLocked(CameraArea& area);

}  // namespace brevoxa_native
