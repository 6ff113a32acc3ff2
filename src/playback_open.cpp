// "openPlayback" and "getPlaybackTimeline"; the state changes are in
// state/playback_area, the timeline scan in core/playback_logic.
#include <mutex>
#include <string>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

napi_value jsOpenPlayback(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.empty()) return throwError(env, "openPlayback requires an event file path");
        const std::string path = valueToString(env, args[0]);
        std::string rgbPath;
        if (args.size() > 1 && typeOf(env, args[1]) == napi_string) rgbPath = valueToString(env, args[1]);
        const OpenedRecording opened = openPlayback(g_state.playbackArea, path, rgbPath);
        ObjectBuilder result(env);
        result.string("eventFilePath", opened.eventFilePath);
        if (!opened.rgbFilePath.empty()) result.string("rgbFilePath", opened.rgbFilePath);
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
