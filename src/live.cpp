// Placeholder until this unit lands.
#include "exports.h"
#include "napi_helpers.h"

napi_value jsStartLive(napi_env env, napi_callback_info) { return throwError(env, "startLive is not available yet"); }
napi_value jsStopLive(napi_env env, napi_callback_info) { return throwError(env, "stopLive is not available yet"); }
napi_value jsGetLatestFrame(napi_env env, napi_callback_info) { return throwError(env, "getLatestFrame is not available yet"); }
