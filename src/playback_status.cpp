// "getPlaybackStatus" and "getLatestPlaybackFrame".
#include <mutex>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

// The whole object is built under one lock, so its values belong to the same moment; a clock pass
// waits until it is done.
napi_value jsGetPlaybackStatus(napi_env env, napi_callback_info) {
    return guarded(env, [&]() -> napi_value {
        PlaybackArea& area = g_state.playbackArea;
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        const PlaybackSession& s = area.session;
        const PlaybackFigures figures =
            playbackFigures(playbackRangeLocked(s), s.currentTimestampUs, s.publishedEventCount, s.frameIntervalUs);
        ObjectBuilder status(env);
        // Loaded follows the file path, not the playback state, so it stays true while playing,
        // paused or finished.
        status.boolean("loaded", !s.eventFilePath.empty())
            .boolean("playing", s.playbackState == PlaybackState::Playing)
            .boolean("paused", s.playbackState == PlaybackState::Paused)
            .boolean("finished", s.playbackState == PlaybackState::Finished)
            .number("currentTimestampUs", static_cast<double>(s.currentTimestampUs))
            .number("startTimestampUs", static_cast<double>(s.startTimestampUs))
            .number("endTimestampUs", static_cast<double>(s.endTimestampUs))
            .number("durationUs", static_cast<double>(figures.durationUs))
            .number("progress", figures.progress)
            .number("speed", s.playbackSpeed)
            .number("accumulationUs", static_cast<double>(s.accumulationUs))
            .number("effectiveAccumulationUs", static_cast<double>(s.effectiveAccumulationUs))
            .number("eventsMeps", figures.eventsMeps)
            .number("bandwidthMbps", figures.bandwidthMbps);
        // Without a recording the size is zero and both properties are left out.
        if (s.playbackWidth != 0 && s.playbackHeight != 0) {
            status.number("frameWidth", s.playbackWidth).number("frameHeight", s.playbackHeight);
        }
        return status.value();
    });
}

// Meant for polling: the caller passes the sequence number of the frame it already has and gets
// null until a newer one is published. With sequence 7 stored, since = 7 gives null and since = 6
// gives the frame.
napi_value jsGetLatestPlaybackFrame(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        uint64_t since = 0;
        // Casting a negative, NaN or too large double straight to uint64_t would be undefined
        // behaviour. Without a number, since stays 0 and a frame numbered 1 or higher is returned.
        if (!args.empty() && typeOf(env, args[0]) == napi_number) since = saturatingToU64(valueToDouble(env, args[0]));
        PlaybackArea& area = g_state.playbackArea;
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        const PlaybackSession& s = area.session;
        if (s.playbackLatestFrame.empty() || s.playbackSequence <= since) return makeNull(env);
        // Still under the lock, because the clock thread overwrites the latest frame's storage in
        // place when it publishes.
        return makeFrameObject(env, s.playbackWidth, s.playbackHeight, s.playbackSequence, s.playbackFrameTimestampUs,
                               s.playbackLatestFrame);
    });
}

}  // namespace brevoxa_native
