// "setPlaybackState", "stepPlaybackFrame", "setPlaybackSpeed" and
// "setPlaybackAccumulation"; the state changes are in state/playback_area.
#include <optional>
#include <string>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

// The word is passed on unchecked; setPlaybackState throws for one it does not know.
napi_value jsSetPlaybackState(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.empty()) return throwError(env, "setPlaybackState requires a state");
        const std::string word = valueToString(env, args[0]);
        std::optional<uint64_t> seekUs;
        // No number leaves the optional empty, meaning no seek; a 0 is a real seek request and is
        // not the same thing.
        if (args.size() > 1 && typeOf(env, args[1]) == napi_number)
            seekUs = saturatingToU64(valueToDouble(env, args[1]));
        setPlaybackState(g_state.playbackArea, word, seekUs);
        return makeBool(env, true);
    });
}

napi_value jsStepPlaybackFrame(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) return throwError(env, "stepPlaybackFrame requires a direction");
        // Only the sign counts, not the size: -1 and -5 both go back one step, while 0, 1 and NaN
        // go forward.
        const bool back = valueToDouble(env, args[0]) < 0.0;
        // False means there was no further frame to step to; playback is paused all the same.
        return makeBool(env, stepPlaybackFrame(g_state.playbackArea, back));
    });
}

napi_value jsSetPlaybackSpeed(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) return throwError(env, "setPlaybackSpeed requires a speed");
        // The raw number goes on as it is; playbackSpeedFor turns it into the speed that is
        // stored.
        setPlaybackSpeed(g_state.playbackArea, valueToDouble(env, args[0]));
        return makeBool(env, true);
    });
}

napi_value jsSetPlaybackAccumulation(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) return throwError(env, "setPlaybackAccumulation requires a window in microseconds");
        // This also restarts the adaptive window from the new setting, and it renders nothing
        // itself: the new window shows from the next rendered frame.
        setPlaybackAccumulation(g_state.playbackArea, valueToDouble(env, args[0]));
        return makeBool(env, true);
    });
}

}  // namespace brevoxa_native
