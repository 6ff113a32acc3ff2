// Entry symbols, the export table, and teardown.
#include <node_api.h>

#include <mutex>
#include <set>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

RuntimeState g_state;

RuntimeState::RuntimeState() = default;

// Process exit. The clean-up hook may not have run (a plain process.exit, or
// a host that skips it): a joinable thread would abort the process, and SDK
// callbacks still arriving must not touch members being destroyed.
RuntimeState::~RuntimeState() {
    cameraArea.callbacksEnabled.store(false, std::memory_order_relaxed);
    { std::lock_guard<std::mutex> wait(frameArea.frameMutex); }  // lets a batch in flight finish
    stopPlaybackThread(playbackArea);
}

namespace {

void teardown() {
    endPlayback(g_state.playbackArea);
    shutdownCamera(g_state.cameraArea, g_state.frameArea);
    // Afterwards the module works as after load: the default window, no
    // decay, no pixel records.
    std::lock_guard<std::mutex> lock(g_state.frameArea.frameMutex);
    setLiveAccumulationLocked(g_state.frameArea, LiveAccumulation{});
}

napi_value jsShutdown(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        teardown();
        return makeUndefined(env);
    });
}

// Environments whose clean-up hook is registered. Loading the module a
// second time in one environment (process.dlopen of the same file) must not
// register the hook again: the host aborts on a duplicate hook.
std::mutex g_hookMutex;
std::set<napi_env> g_hookedEnvs;

void cleanupHook(void* env) {
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        g_hookedEnvs.erase(static_cast<napi_env>(env));
    }
    try {
        teardown();
    } catch (...) {
        // The environment is going away: there is no caller to tell, and an
        // exception must not reach the host.
    }
}

struct ExportEntry {
    const char* name;
    napi_callback callback;
};

napi_value init(napi_env env, napi_value exports) {
    const ExportEntry table[] = {
        {"listCameras", jsListCameras},
        {"openCamera", jsOpenCamera},
        {"startLive", jsStartLive},
        {"stopLive", jsStopLive},
        {"startRecording", jsStartRecording},
        {"stopRecording", jsStopRecording},
        {"getStatus", jsGetStatus},
        {"getLatestFrame", jsGetLatestFrame},
        {"openPlayback", jsOpenPlayback},
        {"getPlaybackStatus", jsGetPlaybackStatus},
        {"getPlaybackTimeline", jsGetPlaybackTimeline},
        {"getLatestPlaybackFrame", jsGetLatestPlaybackFrame},
        {"setPlaybackState", jsSetPlaybackState},
        {"stepPlaybackFrame", jsStepPlaybackFrame},
        {"setPlaybackSpeed", jsSetPlaybackSpeed},
        {"setPlaybackAccumulation", jsSetPlaybackAccumulation},
        {"listParams", jsListParams},
        {"setParam", jsSetParam},
        {"closeCamera",
         [](napi_env env, napi_callback_info) -> napi_value {
             return guarded(env, [&] {
                 shutdownCamera(g_state.cameraArea, g_state.frameArea);
                 return makeUndefined(env);
             });
         }},
        {"shutdown", jsShutdown},
        {"setLiveAccumulation", jsSetLiveAccumulation},
        {"getLiveAccumulation", jsGetLiveAccumulation},
        {"getLivePixelInfo", jsGetLivePixelInfo},
        {"getLiveWindowPixels", jsGetLiveWindowPixels},
        {"getPlaybackPixelInfo", jsGetPlaybackPixelInfo},
    };
    for (const ExportEntry& entry : table) {
        napi_value function = nullptr;
        napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, nullptr, &function);
        napi_set_named_property(env, exports, entry.name, function);
    }
    bool firstLoad = false;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        firstLoad = g_hookedEnvs.insert(env).second;
    }
    if (firstLoad) napi_add_env_cleanup_hook(env, cleanupHook, env);
    return exports;
}

}  // namespace

}  // namespace brevoxa_native

extern "C" {
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    return brevoxa_native::init(env, exports);
}
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }
}
