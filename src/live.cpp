// Live streaming control and frame delivery.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exports.h"
#include "live_control.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace {

// Captures nothing: a batch that arrives after its handle was replaced
// reaches only g_state, behind the callbacksEnabled gate.
void onEventBatch(brevoxa::Event2D* begin, brevoxa::Event2D* end) {
    handleEventBatch(liveFrames(), g_state.callbacksEnabled, begin, end);
}

}  // namespace

LiveFrames& liveFrames() {
    static LiveFrames frames{g_state.frameMutex,          g_state.frameWidth,
                             g_state.frameHeight,         g_state.workingFrame,
                             g_state.latestFrame,         g_state.latestFrameSequence,
                             g_state.latestFrameTimestampUs, g_state.windowActive,
                             g_state.windowStartUs,       g_state.framesThisSecond,
                             g_state.rateWindowStart,     g_state.liveFrameRate};
    return frames;
}

void resetFrameBuffers(uint16_t width, uint16_t height) { resetFrameBuffers(liveFrames(), width, height); }

void installCallbacks(std::shared_ptr<brevoxa::ICamera> camera) {
    g_state.callbacksEnabled.store(true, std::memory_order_relaxed);
    camera->setStatisticsCallback(onStatisticsRecord);
    if (g_state.eventCallbackId == 0) g_state.eventCallbackId = camera->addEventCallback(onEventBatch);
}

napi_value jsStartLive(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraMutex);
        if (!g_state.camera) {
            if (g_state.cameraSerial.empty()) return throwError(env, "no Brevoxa camera is open");
            const std::string serial = g_state.cameraSerial;
            openCameraHandleLocked(serial);
        }
        if (g_state.streaming) return makeBool(env, true);
        resetFrameBuffers(g_state.sensorWidth, g_state.sensorHeight);
        installCallbacks(g_state.camera);
        g_state.streaming = g_state.camera->start();
        if (!g_state.streaming) g_state.callbacksEnabled.store(false, std::memory_order_relaxed);
        return makeBool(env, g_state.streaming);
    });
}

napi_value jsStopLive(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraMutex);
        if (g_state.camera && g_state.streaming) {
            if (g_state.recording) {
                try {
                    g_state.camera->stopRecording();
                } catch (...) {
                    // A failed recording does not keep the stream running;
                    // the driver has said why on stderr.
                }
            }
            g_state.callbacksEnabled.store(false, std::memory_order_relaxed);
            g_state.camera->stop();
        }
        g_state.streaming = false;
        g_state.recording = false;
        g_state.statBandwidth.store(0, std::memory_order_relaxed);
        g_state.statEventRate.store(0, std::memory_order_relaxed);
        g_state.liveFrameRate.store(0, std::memory_order_relaxed);
        if (!g_state.cameraSerial.empty()) {
            // A fresh handle: no event callback yet, and the last frame gone.
            const std::string serial = g_state.cameraSerial;
            closeCameraHandleLocked();
            openCameraHandleLocked(serial);
        }
        return makeBool(env, true);
    });
}

napi_value jsGetLatestFrame(napi_env env, napi_callback_info info) {
    const std::vector<napi_value> args = getArgs(env, info, 1);
    // Saturates: huge values and +infinity ask for nothing newer than the
    // largest sequence; NaN, negatives and -infinity give 0.
    const uint64_t sinceSequence = args.empty() ? 0 : saturatingToU64(valueToDouble(env, args[0]));
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.frameMutex);
        if (g_state.latestFrame.empty() || g_state.latestFrameSequence <= sinceSequence) return makeNull(env);
return makeFrameObject(env, g_state.frameWidth, g_state.frameHeight, g_state.latestFrameSequence,
                               g_state.latestFrameTimestampUs, g_state.latestFrame);
    });
}
