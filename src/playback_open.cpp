// Opening a recording: the reader, the playback area, the timeline and the
// first frame; and the timeline query.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "exports.h"
#include "napi_helpers.h"
#include "playback.h"
#include "runtime_state.h"

namespace {

// Whether anything exists at the path (following symbolic links). A failing
// status query other than "not found" throws the library's filesystem error.
bool playbackPathExists(const std::string& path) {
    // A path with a NUL byte would name a shorter path at the system level.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path));
    return status.type() != std::filesystem::file_type::not_found &&
           status.type() != std::filesystem::file_type::none;
}

void scanPlaybackTimelineLocked() {
    if (!g_state.reader) return;
    scanPlaybackTimeline(*g_state.reader, playbackRangeLocked(), g_state.timeline);
}

// Installs the reader for the path into a freshly reset playback area, scans
// the timeline and publishes the first frame.
void openRecordingLocked(const std::string& path, const std::string& rgbPath) {
    RuntimeState& s = g_state;
    std::unique_ptr<brevoxa::EvFileReader> reader = brevoxa::EvFileReader::createFileReader(path);
    if (!reader || !reader->isOpen()) throw std::runtime_error("failed to open playback file: " + path);
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t count = 0;
    reader->getStartTimestamp(start);
    reader->getEndTimestamp(end);
    reader->getEventCount(count);
    const uint16_t width = reader->getWidth();
    const uint16_t height = reader->getHeight();
    if (width == 0 || height == 0) throw std::runtime_error("invalid playback frame size");

    s.reader = std::move(reader);
    s.playbackState = PlaybackState::Loaded;
    s.eventFilePath = path;
    s.rgbFilePath = rgbPath;
    s.playbackWidth = width;
    s.playbackHeight = height;
    s.startTimestampUs = start;
    s.cursorTimestampUs = start;
    s.endTimestampUs = std::max(start, end);
    s.fileEventCount = count;

    s.playbackWorkingFrame.assign(static_cast<size_t>(width) * height, 0);
    s.playbackLatestFrame.clear();
    s.adaptiveAccumulationUs = clampAccumulationUs(s.accumulationUs);
    s.effectiveAccumulationUs = s.adaptiveAccumulationUs;
    s.currentTimestampUs = 0;
    s.playbackSequence = 0;
    s.playbackFrameTimestampUs = 0;
    s.publishedEventCount = 0;
    s.workingEventCount = 0;
    s.frameIntervalUs = kPlaybackFramePeriodUs;

    scanPlaybackTimelineLocked();
    renderPlaybackFrameAtLocked(s.startTimestampUs);
}

}  // namespace

napi_value jsOpenPlayback(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.empty()) return throwError(env, "openPlayback requires an event file path");
        const std::string path = valueToString(env, args[0]);
        std::string rgbPath;
        if (args.size() > 1 && typeOf(env, args[1]) == napi_string) rgbPath = valueToString(env, args[1]);
        if (!playbackPathExists(path)) throw std::runtime_error("playback file not found: " + path);

        // Held to the end, so no other environment starts the clock thread
        // between its stop here and the new recording being installed.
        std::lock_guard<std::mutex> threadLock(g_state.playbackThreadMutex);
        stopPlaybackThreadHeld();
        std::lock_guard<std::mutex> lock(g_state.playbackMutex);
        resetPlaybackStateLocked();
        openRecordingLocked(path, rgbPath);

        const RuntimeState& s = g_state;
        ObjectBuilder result(env);
        result.string("eventFilePath", path);
        if (!s.rgbFilePath.empty()) result.string("rgbFilePath", s.rgbFilePath);
        result.number("width", s.playbackWidth)
            .number("height", s.playbackHeight)
            .number("startTimestampUs", static_cast<double>(s.startTimestampUs))
            .number("endTimestampUs", static_cast<double>(s.endTimestampUs))
            .number("eventCount", static_cast<double>(s.fileEventCount));
        return result.value();
    });
}

napi_value jsGetPlaybackTimeline(napi_env env, napi_callback_info) {
    return guarded(env, [&]() -> napi_value {
        std::lock_guard<std::mutex> lock(g_state.playbackMutex);
        const std::vector<PlaybackTimelineEntry>& timeline = g_state.timeline;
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
