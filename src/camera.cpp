// Placeholder until this unit lands.
#include "exports.h"
#include "napi_helpers.h"

napi_value jsListCameras(napi_env env, napi_callback_info) { return throwError(env, "listCameras is not available yet"); }
napi_value jsOpenCamera(napi_env env, napi_callback_info) { return throwError(env, "openCamera is not available yet"); }
napi_value jsGetStatus(napi_env env, napi_callback_info) { return throwError(env, "getStatus is not available yet"); }
void shutdownCamera() {}
