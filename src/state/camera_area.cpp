#include "state/camera_area.h"

#include <stdexcept>

namespace brevoxa_native {

namespace {

void resetHandleFieldsLocked(CameraArea& area, LiveFrames& frames) {
    area.handle = CameraHandleFields{};
    area.statBandwidth.store(0, std::memory_order_relaxed);
    area.statEventRate.store(0, std::memory_order_relaxed);
    frames.liveFrameRate.store(0, std::memory_order_relaxed);
}

template <typename Step>
void ignoringFailure(Step&& step) {
    try {
        step();
    } catch (...) {
        // Closing always completes; the SDK's complaint has nowhere to go.
    }
}

// Opens the gate, sets the statistics callback and, once per handle, adds the
// event callback. The callbacks reach the two areas by reference: the areas
// outlive every handle (the module's are g_state's, whose destructor closes
// the gate before the members go), so a batch that arrives after its handle
// was replaced meets only the closed gate.
void installCallbacks(CameraArea& area, LiveFrames& frames) {
    area.callbacksEnabled.store(true, std::memory_order_relaxed);
    area.camera->setStatisticsCallback([&area](const brevoxa::EvCameraStatisticInfo& record) {
        if (!area.callbacksEnabled.load(std::memory_order_relaxed)) return;
        area.statBandwidth.store(record.bandwidth, std::memory_order_relaxed);
        area.statEventRate.store(record.eventRate, std::memory_order_relaxed);
    });
    if (area.handle.eventCallbackId == 0) {
        area.handle.eventCallbackId = area.camera->addEventCallback(
            [&frames, &gate = area.callbacksEnabled](brevoxa::Event2D* begin, brevoxa::Event2D* end) {
                handleEventBatch(frames, gate, begin, end);
            });
    }
}

// Starts the stream on fresh frame buffers, with the callbacks in place.
void startStreamLocked(CameraArea& area, LiveFrames& frames) {
    resetFrameBuffers(frames, area.opened.sensorWidth, area.opened.sensorHeight);
    installCallbacks(area, frames);
    area.handle.streaming = area.camera->start();
}

}  // namespace

void openCameraHandleLocked(CameraArea& area, LiveFrames& frames, const std::string& serial) {
    area.camera = area.service.open(serial);
    if (!area.camera) throw std::runtime_error("failed to open Brevoxa camera");
    area.opened.cameraSerial = serial;
    resetHandleFieldsLocked(area, frames);
    area.callbacksEnabled.store(false, std::memory_order_relaxed);
    try {
        area.opened.sensorWidth = area.camera->getWidth();
        area.opened.sensorHeight = area.camera->getHeight();
    } catch (...) {
        // A handle whose size cannot be read is not kept: the sensor size
        // and the frame buffers would describe another camera.
        closeCameraHandleLocked(area, frames);
        throw;
    }
    resetFrameBuffers(frames, area.opened.sensorWidth, area.opened.sensorHeight);
}

void closeCameraHandleLocked(CameraArea& area, LiveFrames& frames) {
    area.callbacksEnabled.store(false, std::memory_order_relaxed);
    if (area.camera) {
        brevoxa::ICamera& camera = *area.camera;
        if (area.handle.recording) ignoringFailure([&] { camera.stopRecording(); });
        if (area.handle.streaming) ignoringFailure([&] { camera.stop(); });
        ignoringFailure([&] { camera.close(); });
    }
    area.camera.reset();
    resetHandleFieldsLocked(area, frames);
    clearLiveFrames(frames);
}

void openCameraLocked(CameraArea& area, LiveFrames& frames, const std::string& serial) {
    if (area.camera) closeCameraHandleLocked(area, frames);
    openCameraHandleLocked(area, frames, serial);
}

void shutdownCamera(CameraArea& area, LiveFrames& frames) {
    std::lock_guard<std::mutex> lock(area.cameraMutex);
    closeCameraHandleLocked(area, frames);
    area.opened = OpenedCamera{};
    forgetLiveFrames(frames);
}

std::optional<bool> startLiveLocked(CameraArea& area, LiveFrames& frames) {
    if (!area.camera) {
        if (area.opened.cameraSerial.empty()) return std::nullopt;
        const std::string serial = area.opened.cameraSerial;
        openCameraHandleLocked(area, frames, serial);
    }
    if (area.handle.streaming) return true;
    startStreamLocked(area, frames);
    if (!area.handle.streaming) area.callbacksEnabled.store(false, std::memory_order_relaxed);
    return area.handle.streaming;
}

void stopLiveLocked(CameraArea& area, LiveFrames& frames) {
    if (area.camera && area.handle.streaming) {
        if (area.handle.recording) {
            try {
                area.camera->stopRecording();
            } catch (...) {
                // A failed recording does not keep the stream running; the
                // driver has said why on stderr.
            }
        }
        area.callbacksEnabled.store(false, std::memory_order_relaxed);
        area.camera->stop();
    }
    area.handle.streaming = false;
    area.handle.recording = false;
    area.statBandwidth.store(0, std::memory_order_relaxed);
    area.statEventRate.store(0, std::memory_order_relaxed);
    frames.liveFrameRate.store(0, std::memory_order_relaxed);
    if (!area.opened.cameraSerial.empty()) {
        const std::string serial = area.opened.cameraSerial;
        closeCameraHandleLocked(area, frames);
        openCameraHandleLocked(area, frames, serial);
    }
}

std::optional<bool> startRecordingLocked(CameraArea& area, LiveFrames& frames, const std::string& path) {
    if (!area.camera) return std::nullopt;
    // The recording request follows whatever start() answered.
    if (!area.handle.streaming) startStreamLocked(area, frames);
    area.handle.recording = area.camera->startRecording(path);
    return area.handle.recording;
}

void stopRecordingLocked(CameraArea& area) {
    // Cleared first: a recording that failed has ended all the same, and the
    // SDK's exception carries why.
    const bool wasRecording = area.handle.recording;
    area.handle.recording = false;
    if (area.camera && wasRecording) area.camera->stopRecording();
}

}  // namespace brevoxa_native
