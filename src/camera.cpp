// Camera connection: discovery, opening, closing and status.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "exports.h"
#include "live_control.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace {

// The handle, when given, supplies "width" and "height"; nothing checks that
// it belongs to the description.
napi_value cameraToObject(napi_env env, const brevoxa::CameraDescription& description,
                          std::shared_ptr<brevoxa::ICamera> camera) {
    ObjectBuilder object(env);
    object.string("serial", description.serial)
        .string("product", description.productName)
        .string("manufacturer", description.manufacturerName)
        .string("firmwareVersion", description.firmwareVersion);
    if (camera) {
        object.number("width", camera->getWidth());
        object.number("height", camera->getHeight());
    }
    return object.value();
}

void resetHandleFieldsLocked() {
    g_state.streaming = false;
    g_state.recording = false;
    g_state.eventCallbackId = 0;
    g_state.statBandwidth.store(0, std::memory_order_relaxed);
    g_state.statEventRate.store(0, std::memory_order_relaxed);
    g_state.liveFrameRate.store(0, std::memory_order_relaxed);
}

template <typename Step>
void ignoringFailure(Step&& step) {
    try {
        step();
    } catch (...) {
        // Closing always completes; the SDK's complaint has nowhere to go.
    }
}

}  // namespace

void openCameraHandleLocked(const std::string& serial) {
    g_state.camera = g_state.service.open(serial);
    if (!g_state.camera) throw std::runtime_error("failed to open Brevoxa camera");
    g_state.cameraSerial = serial;
    resetHandleFieldsLocked();
    g_state.callbacksEnabled.store(false, std::memory_order_relaxed);
    try {
        g_state.sensorWidth = g_state.camera->getWidth();
        g_state.sensorHeight = g_state.camera->getHeight();
    } catch (...) {
        // A handle whose size cannot be read is not kept: the sensor size
        // and the frame buffers would describe another camera.
        closeCameraHandleLocked();
        throw;
    }
    resetFrameBuffers(g_state.sensorWidth, g_state.sensorHeight);
}

void closeCameraHandleLocked() {
    g_state.callbacksEnabled.store(false, std::memory_order_relaxed);
    if (g_state.camera) {
        brevoxa::ICamera& camera = *g_state.camera;
        if (g_state.recording) ignoringFailure([&] { camera.stopRecording(); });
        if (g_state.streaming) ignoringFailure([&] { camera.stop(); });
        ignoringFailure([&] { camera.close(); });
    }
    g_state.camera.reset();
    resetHandleFieldsLocked();
    clearLiveFrames(liveFrames());
}

void shutdownCamera() {
    std::lock_guard<std::mutex> lock(g_state.cameraMutex);
    closeCameraHandleLocked();
    g_state.cameraSerial.clear();
    g_state.sensorWidth = 0;
    g_state.sensorHeight = 0;
    forgetLiveFrames(liveFrames());
}

void onStatisticsRecord(const brevoxa::EvCameraStatisticInfo& record) {
    if (!g_state.callbacksEnabled.load(std::memory_order_relaxed)) return;
    g_state.statBandwidth.store(record.bandwidth, std::memory_order_relaxed);
    g_state.statEventRate.store(record.eventRate, std::memory_order_relaxed);
}

napi_value jsListCameras(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraMutex);
        const std::vector<brevoxa::CameraDescription> cameras = g_state.service.listCameras();
        napi_value array = nullptr;
        napi_create_array_with_length(env, cameras.size(), &array);
        for (size_t i = 0; i < cameras.size(); ++i) {
            napi_set_element(env, array, static_cast<uint32_t>(i), cameraToObject(env, cameras[i], nullptr));
        }
        return array;
    });
}

napi_value jsOpenCamera(napi_env env, napi_callback_info info) {
    const std::vector<napi_value> args = getArgs(env, info, 1);
    if (args.empty()) return throwError(env, "openCamera requires a serial number");
    const std::string serial = valueToString(env, args[0]);
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraMutex);
        if (g_state.camera) closeCameraHandleLocked();
        openCameraHandleLocked(serial);
        std::shared_ptr<brevoxa::ICamera> camera = g_state.camera;
        return cameraToObject(env, camera->description, camera);
    });
}

napi_value jsGetStatus(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraMutex);
        const bool connected = g_state.camera != nullptr;
        const double bandwidth = static_cast<double>(g_state.statBandwidth.load(std::memory_order_relaxed));
        const double eventRate = static_cast<double>(g_state.statEventRate.load(std::memory_order_relaxed));
        const uint32_t frameRate = g_state.liveFrameRate.load(std::memory_order_relaxed);
        ObjectBuilder status(env);
        status.boolean("connected", connected)
            .boolean("streaming", g_state.streaming)
            .boolean("recording", g_state.recording)
            .number("bandwidthMbps", bandwidth * (1.0 / 1024.0) * (1.0 / 1024.0))
            .number("eventsMeps", eventRate / 1000000.0)
            .number("frameRate", g_state.streaming ? static_cast<double>(frameRate) : 0.0);
        if (connected) {
            status.number("frameWidth", g_state.sensorWidth).number("frameHeight", g_state.sensorHeight);
        }
        return status.value();
    });
}
