// Placeholder until this unit lands.
#include "exports.h"
#include "napi_helpers.h"

// Calling any of these entry points raises a JavaScript Error naming the function. The arguments
// are not read, so the outcome is the same whatever is passed, and script code sees the exception
// rather than the returned undefined.
napi_value jsOpenPlayback(napi_env env, napi_callback_info) { return throwError(env, "openPlayback is not available yet"); }
napi_value jsGetPlaybackStatus(napi_env env, napi_callback_info) { return throwError(env, "getPlaybackStatus is not available yet"); }
napi_value jsGetPlaybackTimeline(napi_env env, napi_callback_info) { return throwError(env, "getPlaybackTimeline is not available yet"); }
napi_value jsGetLatestPlaybackFrame(napi_env env, napi_callback_info) { return throwError(env, "getLatestPlaybackFrame is not available yet"); }
napi_value jsSetPlaybackState(napi_env env, napi_callback_info) { return throwError(env, "setPlaybackState is not available yet"); }
napi_value jsStepPlaybackFrame(napi_env env, napi_callback_info) { return throwError(env, "stepPlaybackFrame is not available yet"); }
napi_value jsSetPlaybackSpeed(napi_env env, napi_callback_info) { return throwError(env, "setPlaybackSpeed is not available yet"); }
napi_value jsSetPlaybackAccumulation(napi_env env, napi_callback_info) { return throwError(env, "setPlaybackAccumulation is not available yet"); }
// Returns at once and waits for nothing, so calling it repeatedly has no effect.
void stopPlaybackThread() {}
// Touches no state and takes no lock.
void resetPlaybackStateLocked() {}
