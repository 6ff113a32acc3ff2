// Placeholder until this unit lands.
#include "exports.h"
#include "napi_helpers.h"

napi_value jsStartRecording(napi_env env, napi_callback_info) { return throwError(env, "startRecording is not available yet"); }
napi_value jsStopRecording(napi_env env, napi_callback_info) { return throwError(env, "stopRecording is not available yet"); }
