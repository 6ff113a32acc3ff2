// "startLive", "stopLive" and "getLatestFrame"; the state changes are in
// state/camera_area, the fold of batches into frames in core/live_frames.
#include <mutex>
#include <optional>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

napi_value jsStartLive(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraArea.cameraMutex);
        const std::optional<bool> streaming = startLiveLocked(g_state.cameraArea, g_state.frameArea);
        if (!streaming) return throwError(env, "no Brevoxa camera is open");
        return makeBool(env, *streaming);
    });
}

napi_value jsStopLive(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        std::lock_guard<std::mutex> lock(g_state.cameraArea.cameraMutex);
        stopLiveLocked(g_state.cameraArea, g_state.frameArea);
        return makeBool(env, true);
    });
}

napi_value jsGetLatestFrame(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        // Saturates: huge values and +infinity ask for nothing newer than the
        // largest sequence; NaN, negatives and -infinity give 0.
        const uint64_t sinceSequence = args.empty() ? 0 : saturatingToU64(valueToDouble(env, args[0]));
        LiveFrames& frames = g_state.frameArea;
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        if (frames.latestFrame.empty() || frames.latestFrameSequence <= sinceSequence) return makeNull(env);
        return makeFrameObject(env, frames.frameWidth, frames.frameHeight, frames.latestFrameSequence,
                               frames.latestFrameTimestampUs, shownLiveFrameLocked(frames),
                               frames.decay ? kDecayFormat : kPolarityFormat);
    });
}

}  // namespace brevoxa_native
