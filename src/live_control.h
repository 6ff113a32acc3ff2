// Operations shared by the camera, live and recording units.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brevoxa/brevoxa.h"
#include "core/live_frames.h"

// ---- camera.cpp
// Opens the camera by serial and makes it current; the caller holds
// cameraMutex and has closed any open camera. Throws std::runtime_error
// "failed to open Brevoxa camera" when the SDK gives no camera.
void openCameraHandleLocked(const std::string& serial);
// Stops and closes the current camera, if any, swallowing SDK failures, and
// clears the per-handle fields and the live frame. The caller holds
// cameraMutex.
void closeCameraHandleLocked();
// The statistics callback: keeps the latest figures while the gate is open.
void onStatisticsRecord(const brevoxa::EvCameraStatisticInfo& record);

// ---- live.cpp
// The frame area of g_state.
LiveFrames& liveFrames();
// Sizes and clears the live frame buffers; takes frameMutex.
void resetFrameBuffers(uint16_t width, uint16_t height);
// Opens the gate, sets the statistics callback and, once per handle, adds the
// event callback. The caller holds cameraMutex.
void installCallbacks(std::shared_ptr<brevoxa::ICamera> camera);
