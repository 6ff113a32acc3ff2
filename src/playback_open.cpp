// "openPlayback" and "getPlaybackTimeline"; the state changes are in
// state/playback_area, the timeline scan in core/playback_logic.
#include <mutex>
#include <string>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

// Only the first argument is required. A second argument that is not a string leaves the RGB path
// empty, and the result then has no rgbFilePath property at all rather than an empty one.
napi_value jsOpenPlayback(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 3);
        if (args.empty()) return throwError(env, "openPlayback requires an event file path");
        const std::string path = valueToString(env, args[0]);
        std::string rgbPath;
        if (args.size() > 1 && typeOf(env, args[1]) == napi_string) rgbPath = valueToString(env, args[1]);
        // A third argument { deferTimeline: true }: a caller that has the
        // timeline from the file's index lets a large recording open without
        // its scan; getPlaybackTimeline then scans at its first call.
        bool deferTimeline = false;
        if (args.size() > 2 && typeOf(env, args[2]) == napi_object) {
            napi_value flag = nullptr;
            bool on = false;
            // Only a real boolean switches the option on: a missing property reads as undefined,
            // and 1 or "true" fails the type test, so in each case the timeline is scanned while
            // opening.
            if (napi_get_named_property(env, args[2], "deferTimeline", &flag) == napi_ok &&
                typeOf(env, flag) == napi_boolean && napi_get_value_bool(env, flag, &on) == napi_ok)
                deferTimeline = on;
        }
        // No lock is taken here, because openPlayback locks both playback mutexes itself and a
        // std::mutex must not be locked twice by one thread.
        const OpenedRecording opened = openPlayback(g_state.playbackArea, path, rgbPath, deferTimeline);
        ObjectBuilder result(env);
        result.string("eventFilePath", opened.eventFilePath);
        if (!opened.rgbFilePath.empty()) result.string("rgbFilePath", opened.rgbFilePath);
        // The 64-bit values cross into JavaScript as doubles, which are exact up to 2^53; counted
        // in microseconds that is about 285 years.
        result.number("width", opened.width)
            .number("height", opened.height)
            .number("startTimestampUs", static_cast<double>(opened.startTimestampUs))
            .number("endTimestampUs", static_cast<double>(opened.endTimestampUs))
            .number("eventCount", static_cast<double>(opened.eventCount));
        return result.value();
    });
}

napi_value jsGetPlaybackTimeline(napi_env env, napi_callback_info) {
    return guarded(env, [&]() -> napi_value {
        // This is the caller's own copy, so the objects below are built without holding
        // playbackMutex and a long timeline does not delay the clock thread.
        const std::vector<PlaybackTimelineEntry> timeline = playbackTimeline(g_state.playbackArea);
        napi_value array = nullptr;
        napi_create_array_with_length(env, timeline.size(), &array);
        for (size_t i = 0; i < timeline.size(); ++i) {
            const PlaybackTimelineEntry& entry = timeline[i];
            ObjectBuilder item(env);
            item.number("timestampUs", static_cast<double>(entry.timestampUs))
                .number("eventCount", entry.eventCount)
                .boolean("hasTrigger", entry.hasTrigger)
                .number("triggerId", entry.triggerId)
                .number("triggerPolarity", entry.triggerPolarity);
            napi_set_element(env, array, static_cast<uint32_t>(i), item.value());
        }
        return array;
    });
}

}  // namespace brevoxa_native
