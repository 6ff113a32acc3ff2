// "startRecording" and "stopRecording": recording the live stream to a file
// through the SDK; the state changes are in state/camera_area.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

napi_value jsStartRecording(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) return throwError(env, "startRecording requires a file path");
        // Passed on as it stands; the SDK decides what a usable path is.
        const std::string path = valueToString(env, args[0]);
        std::lock_guard<std::mutex> lock(g_state.cameraArea.cameraMutex);
        const std::optional<bool> recording = startRecordingLocked(g_state.cameraArea, g_state.frameArea, path);
        if (!recording) return throwError(env, "no Brevoxa camera is open");
        return makeBool(env, *recording);
    });
}

napi_value jsStopRecording(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraArea.cameraMutex);
        stopRecordingLocked(g_state.cameraArea);
        return makeBool(env, true);
    });
}

}  // namespace brevoxa_native
