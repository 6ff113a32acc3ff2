// Placeholder until this unit lands.
#include "exports.h"
#include "napi_helpers.h"

napi_value jsListParams(napi_env env, napi_callback_info) { return throwError(env, "listParams is not available yet"); }
napi_value jsSetParam(napi_env env, napi_callback_info) { return throwError(env, "setParam is not available yet"); }
