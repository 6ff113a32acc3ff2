// The exported functions, one unit per subsystem.
#pragma once

#include <node_api.h>

namespace brevoxa_native {

// Camera connection (camera.cpp)
napi_value jsListCameras(napi_env env, napi_callback_info info);
napi_value jsOpenCamera(napi_env env, napi_callback_info info);
napi_value jsGetStatus(napi_env env, napi_callback_info info);

// Live frames (live.cpp)
napi_value jsStartLive(napi_env env, napi_callback_info info);
// Returns true without reporting whether live was running beforehand.
napi_value jsStopLive(napi_env env, napi_callback_info info);
// Takes the last sequence the caller has seen and gives null unless the latest frame is newer:
// with frame 5 published, passing 5 gives null and passing 4 or nothing gives frame 5.
napi_value jsGetLatestFrame(napi_env env, napi_callback_info info);

// Live accumulation and pixel readout (live_accumulation.cpp)
napi_value jsSetLiveAccumulation(napi_env env, napi_callback_info info);
napi_value jsGetLiveAccumulation(napi_env env, napi_callback_info info);
// Throws while no pixel records are kept, and gives null when they exist but no frame has been
// published with them.
napi_value jsGetLivePixelInfo(napi_env env, napi_callback_info info);
// Gives null in both of those cases, so a polling caller needs no error handling for them.
napi_value jsGetLiveWindowPixels(napi_env env, napi_callback_info info);
napi_value jsGetPlaybackPixelInfo(napi_env env, napi_callback_info info);

// Recording (recording.cpp)
napi_value jsStartRecording(napi_env env, napi_callback_info info);
napi_value jsStopRecording(napi_env env, napi_callback_info info);

// Parameters (params.cpp)
napi_value jsListParams(napi_env env, napi_callback_info info);
// Gives false when no camera is open; fewer than two arguments throw.
napi_value jsSetParam(napi_env env, napi_callback_info info);

// Playback (playback_*.cpp)
napi_value jsOpenPlayback(napi_env env, napi_callback_info info);
napi_value jsGetPlaybackStatus(napi_env env, napi_callback_info info);
napi_value jsGetPlaybackTimeline(napi_env env, napi_callback_info info);
napi_value jsGetLatestPlaybackFrame(napi_env env, napi_callback_info info);
napi_value jsSetPlaybackState(napi_env env, napi_callback_info info);
napi_value jsStepPlaybackFrame(napi_env env, napi_callback_info info);
napi_value jsSetPlaybackSpeed(napi_env env, napi_callback_info info);
napi_value jsSetPlaybackAccumulation(napi_env env, napi_callback_info info);

}  // namespace brevoxa_native
