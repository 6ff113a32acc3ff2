// Recording the live stream to a file through the SDK.
#include <mutex>
#include <string>
#include <vector>

#include "exports.h"
#include "live_control.h"
#include "napi_helpers.h"
#include "runtime_state.h"

napi_value jsStartRecording(napi_env env, napi_callback_info info) {
    const std::vector<napi_value> args = getArgs(env, info, 1);
    if (args.empty()) return throwError(env, "startRecording requires a file path");
    // Passed on as it stands; the SDK decides what a usable path is.
    const std::string path = valueToString(env, args[0]);
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraMutex);
        if (!g_state.camera) return throwError(env, "no Brevoxa camera is open");
        if (!g_state.streaming) {
            resetFrameBuffers(g_state.sensorWidth, g_state.sensorHeight);
            installCallbacks(g_state.camera);
            // The recording request follows whatever start() answered.
            g_state.streaming = g_state.camera->start();
        }
        g_state.recording = g_state.camera->startRecording(path);
        return makeBool(env, g_state.recording);
    });
}

napi_value jsStopRecording(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraMutex);
        // Cleared first: a recording that failed has ended all the same, and
        // the SDK's exception carries why.
        const bool wasRecording = g_state.recording;
        g_state.recording = false;
        if (g_state.camera && wasRecording) g_state.camera->stopRecording();
        return makeBool(env, true);
    });
}
