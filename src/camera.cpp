// "listCameras", "openCamera" and "getStatus"; the state changes are in
// state/camera_area.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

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
    // Listing passes null here, so its entries carry no "width" or "height" at all, while the
    // result of opening a camera has both.
    if (camera) {
        object.number("width", camera->getWidth());
        object.number("height", camera->getHeight());
    }
    return object.value();
}

}  // namespace

// The mutex stays held from enumeration until the array is built, so an open or a status call
// waits for a listing in progress. With no camera found the result is an empty array.
napi_value jsListCameras(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        CameraArea& area = g_state.cameraArea;
        std::lock_guard<std::mutex> lock(area.cameraMutex);
        const std::vector<brevoxa::CameraDescription> cameras = area.service.listCameras();
        napi_value array = nullptr;
        napi_create_array_with_length(env, cameras.size(), &array);
        for (size_t i = 0; i < cameras.size(); ++i) {
            napi_set_element(env, array, static_cast<uint32_t>(i), cameraToObject(env, cameras[i], nullptr));
        }
        return array;
    });
}

napi_value jsOpenCamera(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        // Returns before args[0] is read and before the lock is taken, so a call without arguments
        // leaves the current camera as it was.
        if (args.empty()) return throwError(env, "openCamera requires a serial number");
        const std::string serial = valueToString(env, args[0]);
        CameraArea& area = g_state.cameraArea;
        std::lock_guard<std::mutex> lock(area.cameraMutex);
        // Needs cameraMutex held by the caller. The lines after it dereference area.camera without
        // a null test, so they rely on a normal return leaving it set.
        openCameraLocked(area, g_state.frameArea, serial);
        std::shared_ptr<brevoxa::ICamera> camera = area.camera;
        return cameraToObject(env, camera->description, camera);
    });
}

napi_value jsGetStatus(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        CameraArea& area = g_state.cameraArea;
        std::lock_guard<std::mutex> lock(area.cameraMutex);
        const bool connected = area.camera != nullptr;
        // Read once, so that "streaming" and the choice of "frameRate" below agree.
        const bool streaming = area.handle.streaming;
        const double bandwidth = static_cast<double>(area.statBandwidth.load(std::memory_order_relaxed));
        const double eventRate = static_cast<double>(area.statEventRate.load(std::memory_order_relaxed));
        // foldBatchLocked stores this rate under frameMutex; the atomic load lets a status poll go
        // ahead without waiting for a batch being painted.
        const uint32_t frameRate = g_state.frameArea.liveFrameRate.load(std::memory_order_relaxed);
        ObjectBuilder status(env);
        // Bandwidth is scaled by 1024 twice but events by a plain million: 10485760 gives 10, and
        // 2500000 events give 2.5. The frame rate is only refreshed while batches arrive, so the
        // last value would linger after a stop; 0 is reported instead.
        status.boolean("connected", connected)
            .boolean("streaming", streaming)
            .boolean("recording", area.handle.recording)
            .number("bandwidthMbps", bandwidth * (1.0 / 1024.0) * (1.0 / 1024.0))
            .number("eventsMeps", eventRate / 1000000.0)
            .number("frameRate", streaming ? static_cast<double>(frameRate) : 0.0);
        // Without a camera both size fields are absent, not zero.
        if (connected) {
            status.number("frameWidth", area.opened.sensorWidth).number("frameHeight", area.opened.sensorHeight);
        }
        return status.value();
    });
}

}  // namespace brevoxa_native
