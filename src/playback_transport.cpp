// Transport controls: play, pause, stop and seek; frame steps; speed and
// accumulation window.
#include <optional>
#include <stdexcept>
#include <string>

#include "exports.h"
#include "napi_helpers.h"
#include "playback.h"
#include "runtime_state.h"

namespace {

void requireRecordingLocked() {
    if (!g_state.reader) throw std::runtime_error("no playback file is open");
}

}  // namespace

napi_value jsSetPlaybackState(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.empty()) return throwError(env, "setPlaybackState requires a state");
        const std::string word = valueToString(env, args[0]);
        std::optional<uint64_t> seekUs;
        if (args.size() > 1 && typeOf(env, args[1]) == napi_number) seekUs = saturatingToU64(valueToDouble(env, args[1]));
        {
            // Thread mutex first: "play" may start the clock thread.
            std::lock_guard<std::mutex> threadLock(g_state.playbackThreadMutex);
            std::lock_guard<std::mutex> lock(g_state.playbackMutex);
            RuntimeState& s = g_state;
            requireRecordingLocked();
            if (seekUs) renderPlaybackFrameAtLocked(seekTargetUs(playbackRangeLocked(), *seekUs));
            if (word == "play") {
                if (s.playbackState == PlaybackState::Finished) renderPlaybackFrameAtLocked(s.startTimestampUs);
                s.playbackState = PlaybackState::Playing;
                try {
                    startPlaybackThreadLocked();
                } catch (...) {
                    s.playbackState = PlaybackState::Paused;  // no clock runs
                    throw;
                }
            } else if (word == "pause") {
                s.playbackState = PlaybackState::Paused;
            } else if (word == "stop") {
                s.playbackState = PlaybackState::Loaded;
                renderPlaybackFrameAtLocked(s.startTimestampUs);
            } else {
                throw std::runtime_error("unsupported playback state: " + word);
            }
        }
        g_state.playbackCv.notify_all();
        return makeBool(env, true);
    });
}

napi_value jsStepPlaybackFrame(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) return throwError(env, "stepPlaybackFrame requires a direction");
        const bool back = valueToDouble(env, args[0]) < 0.0;
        std::lock_guard<std::mutex> lock(g_state.playbackMutex);
        RuntimeState& s = g_state;
        requireRecordingLocked();
        s.playbackState = PlaybackState::Paused;
        const PlaybackRange range = playbackRangeLocked();
        const uint64_t windowUs = currentWindowUs();
        const uint64_t advanceUs = frameAdvanceUs(s.playbackSpeed);
        std::optional<RenderRequest> request = back
            ? std::optional<RenderRequest>(stepBackRequest(range, s.cursorTimestampUs, windowUs, advanceUs))
            : stepForwardRequest(range, s.cursorTimestampUs, windowUs, advanceUs);
        if (!request) return makeBool(env, false);
        renderPlaybackWindowLocked(request->fromUs, request->durationUs, request->frameTimestampUs, request->cursorUs);
        return makeBool(env, true);
    });
}

napi_value jsSetPlaybackSpeed(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) return throwError(env, "setPlaybackSpeed requires a speed");
        const double speed = playbackSpeedFor(valueToDouble(env, args[0]));
        std::lock_guard<std::mutex> lock(g_state.playbackMutex);
        g_state.playbackSpeed = speed;
        return makeBool(env, true);
    });
}

napi_value jsSetPlaybackAccumulation(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) return throwError(env, "setPlaybackAccumulation requires a window in microseconds");
        const uint64_t windowUs = accumulationWindowFor(valueToDouble(env, args[0]));
        std::lock_guard<std::mutex> lock(g_state.playbackMutex);
        g_state.accumulationUs = windowUs;
        g_state.adaptiveAccumulationUs = windowUs;
        return makeBool(env, true);
    });
}
